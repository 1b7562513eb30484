// List boxes used as registries: one entry per object, found by index, with
// the selection changing only where the windows say so.
#pragma once

#include <QListWidget>
#include <QString>

// The selected entry's index, or -1 when none is selected.
int SelectedIndex(const QListWidget* List);

// The entry at Index; throws std::out_of_range "List index out of bounds (Index)"
// when there is none, so that a command on a missing entry fails visibly.
QListWidgetItem* EntryAt(const QListWidget* List, int Index);

// Appends an entry of the list boxes' fixed item height and returns it.
QListWidgetItem* AppendEntry(QListWidget* List, const QString& Text);

// Deletes the entry at Index. Unlike a plain removal from a single-selection
// view, it never selects a neighbour in place of a deleted selected entry.
void DeleteEntry(QListWidget* List, int Index);

// Selects the entry at Index alone, or nothing when Index is -1.
void SelectEntry(QListWidget* List, int Index);
