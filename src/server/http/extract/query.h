// Reading of the request's query string into ordered (name, value) pairs, as the list filters use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantor::server::http::extract {

struct QueryPair {
  std::string name;
  std::string value;
};

// The query of a request target: the text after its first '?' (empty when there is none), still
// percent-encoded. With `skip_second_question_mark`, one further '?' at its start is dropped too.
std::string_view query_of(std::string_view target, bool skip_second_question_mark);

// Cuts the query at '&' into pairs and percent-decodes name and value separately ('+' stays '+'; a
// '%' not followed by two hex digits stays as written; text that does not decode to UTF-8 is kept as
// written). Empty pieces and pieces with an empty name give no pair. Never fails.
std::vector<QueryPair> parse_query(std::string_view query);

// The value of the first pair named `name` (exact, case-sensitive), or nullptr.
const std::string* first_value(const std::vector<QueryPair>& pairs, std::string_view name);

// Splits a list value at every ','; elements are neither trimmed nor dropped, so "" gives {""}.
std::vector<std::string> split_list(std::string_view value);

}  // namespace vantor::server::http::extract
