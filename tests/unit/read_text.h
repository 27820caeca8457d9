// Reading a JSON document in a test: "ok" or the reader's error text, the text a client would see.
#pragma once

#include "codec/json_record.h"

#include <string>
#include <string_view>

namespace vantor::testing {

// "ok" or the reader's text; the document read goes to `out` when given.
template <class Document>
std::string read_text(std::string_view body, Document* out = nullptr) {
  Document document;
  const auto error = codec::json::read_document(body, document);
  if (out) *out = document;
  return error ? error->text() : "ok";
}

}  // namespace vantor::testing
