// The DOS code page: the single bytes DOS programs see, against the UTF-16
// of long names on disk and the UTF-8 of the host's command line and output.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dos::code_page {

// The code pages the machine can load.
constexpr uint16_t us = 437, multilingual = 850;
bool supported(uint16_t page);

char16_t to_unicode(uint8_t byte, uint16_t page);
// False when the character has no form in the code page.
bool from_unicode(char16_t c, uint16_t page, uint8_t& byte);

// Upper case for comparing names as VFAT does: ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic letters.
char16_t fold(char16_t c);
// The byte's upper-case form in the same code page, or the byte itself when
// that form is missing.
uint8_t upper(uint8_t byte, uint16_t page);

// Host text to code-page bytes. Valid UTF-8 sequences are converted; bytes
// that are not valid UTF-8 pass unchanged (a raw E5h stays E5h). False, with
// `missing` set, when a character has no form in the code page.
bool from_utf8(std::string_view text, uint16_t page, std::string& out, char32_t& missing);
// The same for text a program reads: a character without a form becomes
// SUB (1Ah), ASCII's substitute, which no name holds, so that a reader can
// refuse it; '?' would pass for a wildcard.
constexpr char substitute = 0x1A;
void from_utf8_lossy(std::string_view text, uint16_t page, std::string& out);
// Bytes at the end of `text` that begin a UTF-8 sequence not yet complete.
size_t incomplete_utf8_tail(std::string_view text);
// Whether the bytes are all ASCII: the same in every code page and in UTF-8.
bool is_ascii(std::string_view bytes);
// Code-page bytes to host UTF-8; ASCII passes unchanged.
void to_utf8(std::string_view bytes, uint16_t page, std::string& out);

}  // namespace dos::code_page
