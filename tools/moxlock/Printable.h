// Text from the command line or the file system, made safe to show on a
// terminal.
#pragma once

#include <string>
#include <string_view>

// Text with every byte that could steer a terminal or hide part of the text
// shown as \xHH: control characters (C0, DEL and C1), bytes that are no valid
// UTF-8, and the marks that reorder text (bidirectional overrides and
// isolates). A backslash is doubled, so that the result reads back
// unambiguously. Printable UTF-8 - a folder named in French, say - stays as
// it is.
std::string Printable(std::string_view Text);
