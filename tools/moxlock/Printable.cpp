/*
 * Escapes text for a terminal, one character per turn of Printable's loop. ASCII is judged by its
 * byte; anything from 0x80 up goes through DecodeUtf8 first, so that Hides can judge the code
 * point. Whatever is refused is written byte by byte as hex.
 */
#include "Printable.h"

#include <cstdint>

namespace {

void AppendHex(std::string& Out, unsigned char Byte) {
    constexpr char kDigits[] = "0123456789abcdef";
    Out += "\\x";
    Out += kDigits[Byte >> 4];
    Out += kDigits[Byte & 0xF];
}

// The length of the valid UTF-8 sequence at Text[At] and its code point, or
// 0 when none starts there (overlong forms and surrogates are invalid).
std::size_t DecodeUtf8(std::string_view Text, std::size_t At, std::uint32_t& CodePoint) {
    const auto Lead = static_cast<unsigned char>(Text[At]);
    std::size_t Length;
    std::uint32_t Minimum;
    if (Lead >= 0xC2 && Lead <= 0xDF) {
        Length = 2, Minimum = 0x80, CodePoint = Lead & 0x1F;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
        Length = 3, Minimum = 0x800, CodePoint = Lead & 0x0F;
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
        Length = 4, Minimum = 0x10000, CodePoint = Lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
    // inside Text.
    if (At + Length > Text.size()) {
        return 0;
    }
    for (std::size_t I = 1; I < Length; ++I) {
        const auto Next = static_cast<unsigned char>(Text[At + I]);
        if ((Next & 0xC0) != 0x80) {
            return 0;
        }
        CodePoint = (CodePoint << 6) | (Next & 0x3F);
    }
    const bool Surrogate = CodePoint >= 0xD800 && CodePoint <= 0xDFFF;
    // Minimum catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800, and gives 0.
    return CodePoint < Minimum || CodePoint > 0x10FFFF || Surrogate ? 0 : Length;
}

// Expects code points from 0x80 up, as Printable passes them; the first test would be true for all
// of ASCII.
bool Hides(std::uint32_t CodePoint) {
    return CodePoint <= 0x9F ||                              // C1 controls
           (CodePoint >= 0x202A && CodePoint <= 0x202E) ||   // embeddings and overrides
           (CodePoint >= 0x2066 && CodePoint <= 0x2069);     // isolates
}

}  // namespace

std::string Printable(std::string_view Text) {
    std::string Out;
    Out.reserve(Text.size());
    for (std::size_t At = 0; At < Text.size();) {
        const auto Byte = static_cast<unsigned char>(Text[At]);
        if (Byte == '\\') {
            Out += "\\\\";
            ++At;
        } else if (Byte >= 0x20 && Byte < 0x7F) {
            Out += static_cast<char>(Byte);
            ++At;
        } else if (std::uint32_t CodePoint = 0; Byte >= 0x80) {
            const std::size_t Length = DecodeUtf8(Text, At, CodePoint);
            if (Length == 0 || Hides(CodePoint)) {
                // An invalid sequence costs one byte, and decoding resumes at the next: C3 41
                // becomes \xc3 followed by a plain A.
                const std::size_t End = Length == 0 ? At + 1 : At + Length;
                for (; At < End; ++At) AppendHex(Out, static_cast<unsigned char>(Text[At]));
            } else {
                Out.append(Text.substr(At, Length));
                At += Length;
            }
        } else {
            AppendHex(Out, Byte);
            ++At;
        }
    }
    return Out;
}
