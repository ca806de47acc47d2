// A finished answer's HTTP/1.1 head as one piece of text: status line, the header fields in their
// order, the blank line. Sent with the body in a single write of two buffers, which costs less
// than walking the fields as a list of buffers on every answer.
#pragma once

#include <string>

#include "internal/api/router.h"

namespace morva::api {

// Appends the head of `w` to `out`: followed by the body, the bytes Beast's serializer writes.
void AppendWireHead(std::string& out, const ResponseWriter& w);

}  // namespace morva::api
