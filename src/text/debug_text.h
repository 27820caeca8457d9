// Quoted, escaped forms of untrusted text for trace records and error messages: what a reader of a
// log line or an error body sees is unambiguous, and no control or invisible character reaches them.
#pragma once

#include <string>
#include <string_view>

namespace vantor::text {

// `text` between double quotes. '"' and '\' get a backslash; TAB, CR, LF and NUL are written \t, \r,
// \n and \0; every other character that is not printable, and every combining mark
// (Grapheme_Extend), is written \u{hex} with lower-case hex digits; every other character is kept
// as it is, non-ASCII ones included.
std::string debug_quote(std::string_view text);

// As debug_quote, for bytes that need not be UTF-8: each byte of an ill-formed sequence is written
// \xhh with two lower-case hex digits, and the valid text around it as debug_quote writes it.
std::string debug_quote_bytes(std::string_view bytes);

}  // namespace vantor::text
