// Header values of the form  token [ "/" token ] *( OWS ";" OWS name "=" ( token / quoted-string ) ):
// a Content-Type's media type (and the check that a body is JSON), a Content-Disposition's type,
// and their parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::server::http::body {

struct HeaderParameter {
  std::string name;   // as sent; compare without regard to case
  std::string value;  // a quoted string unquoted, its backslash escapes resolved
};

struct ParameterizedValue {
  std::string_view type;     // "multipart" of multipart/form-data; the whole token without a "/"
  std::string_view subtype;  // "form-data"; empty without a "/"
  std::vector<HeaderParameter> parameters;

  // The first parameter of that name (without regard to case).
  [[nodiscard]] const std::string* parameter(std::string_view name) const;
};

// Parses `text` (surrounding blanks allowed). With `with_subtype`, the value must be a media type
// ("type/subtype"); without, a single token. Nullopt when the text does not follow the grammar.
// The views point into `text`.
std::optional<ParameterizedValue> parse_parameterized(std::string_view text, bool with_subtype);

// True for a Content-Type value that parses as a media type whose subtype is "json" or ends in the
// suffix "+json" (case-insensitive), with any well-formed parameters.
bool is_json_media_type(std::string_view content_type);

}  // namespace vantor::server::http::body
