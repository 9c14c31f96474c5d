// Reading web pages without an HTML parser: the few operations the web lookups need. Each is a
// single forward scan, so a huge or hostile page (deep nesting, unclosed elements) costs time in
// proportion to its size and never deep recursion.
#pragma once

#include <string>
#include <string_view>

namespace tools {

// Character references decoded as a browser reads them in text: every named one of HTML
// (the legacy names also without their semicolon), decimal and hexadecimal ones. A number
// outside Unicode, a surrogate or zero gives U+FFFD; 0x80-0x9F read as Windows-1252; controls
// other than white space and non-characters are dropped. Anything else stays as written.
std::string decode_entities(std::string_view text);

// Every tag (a "<", at least one character, the next ">") replaced by `with`. A "<" that no
// ">" follows is text.
std::string strip_tags(std::string_view html, std::string_view with = {});

// What a reader sees of a page: script, style, noscript, svg, header, footer and nav stretches
// (from "<word" to the nearest "</word>", any case) and every other tag become blanks, then
// references are decoded, white space runs collapse to one blank, and the ends are trimmed.
std::string page_text(std::string_view html);

}  // namespace tools
