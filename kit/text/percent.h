#pragma once
// The percent coding of text spliced into generated Gremlin: every byte
// below 0x20, 0x7F, the double quotation mark, "%", the apostrophe and the
// backslash become "%" and two upper-case hexadecimal digits, so the result
// can sit between apostrophes without any Gremlin escape.

#include <string>
#include <string_view>

namespace ostrel::kit {

std::string percentEscape(std::string_view text);

// percentEscape of `text` between apostrophes.
std::string quotedLiteral(std::string_view text);

// Every "%" followed by two hexadecimal digits (either case) becomes that
// byte; everything else is copied. The result may need UTF-8 repair.
std::string percentDecode(std::string_view text);

}  // namespace ostrel::kit
