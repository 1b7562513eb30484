/*
 * Treats a list widget's rows as entries addressed by index, with -1 meaning no selection. A
 * missing row throws before anything has changed, so a failed deletion leaves list and selection
 * as they were. Deletion ends in SelectEntry, which restores the earlier selection.
 */
#include "ListBoxEntries.h"

#include <QCoreApplication>
#include <QItemSelectionModel>
#include <stdexcept>

namespace {
constexpr int ItemHeight = 13;
}

int SelectedIndex(const QListWidget* List) {
    const QList<QListWidgetItem*> Selected = List->selectedItems();
    return Selected.isEmpty() ? -1 : List->row(Selected.first());
}

QListWidgetItem* EntryAt(const QListWidget* List, int Index) {
    QListWidgetItem* Item = List->item(Index);
    if (Item == nullptr) {
        throw std::out_of_range(QCoreApplication::translate("ListBoxEntries", "List index out of bounds (%1)")
                                    .arg(Index)
                                    .toLocal8Bit()
                                    .toStdString());
    }
    return Item;
}

QListWidgetItem* AppendEntry(QListWidget* List, const QString& Text) {
    auto* Item = new QListWidgetItem(Text);
    Item->setSizeHint(QSize(List->fontMetrics().horizontalAdvance(Text) + 8, ItemHeight));
    List->addItem(Item);
    return Item;
}

void DeleteEntry(QListWidget* List, int Index) {
    // Held by pointer because rows shift: with row 2 selected and row 0 deleted, the kept entry is
    // found again at row 1. Null when nothing is selected.
    QListWidgetItem* Kept = List->item(SelectedIndex(List));
    QListWidgetItem* Deleted = EntryAt(List, Index);
    if (Kept == Deleted) {
        Kept = nullptr;
    }
    // The view moves a deleted current entry's selection to its neighbour;
    // with no current entry there is nothing to move.
    List->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    // takeItem only detaches the entry, so it must be freed here.
    delete List->takeItem(Index);
    SelectEntry(List, Kept ? List->row(Kept) : -1);
}

void SelectEntry(QListWidget* List, int Index) {
    if (Index < 0) {
        List->selectionModel()->clear();
    } else {
        List->setCurrentRow(Index, QItemSelectionModel::ClearAndSelect);
    }
}
