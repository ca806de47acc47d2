/*
 * Implements errors as a shared, immutable node plus an optional link to a cause. Wrap and Mark
 * build chains of such links, and Is walks them, so an error can be recognised by identity however
 * much text was added around it.
 */
#include "internal/platform/error.h"

namespace morva {

struct Error::Node {
  std::string message;
  const void* tag = nullptr;  // non-null only for sentinels: the identity Is() compares
};

Error::Error() : Error(std::string("unknown error")) {}

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

Error Error::Sentinel(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  // The node's own address serves as tag, so two sentinels with the same message stay distinct.
  node->tag = node.get();
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  Error wrapped(std::string(context) + ": " + cause.message());
  wrapped.cause_ = std::make_shared<const Error>(cause);
  return wrapped;
}

Error Error::Mark(const Error& err, const Error& kind) {
  if (err.Is(kind)) return err;
  // The chain is: the same message, then the kind, then `err` with what it wraps.
  Error marker = kind;
  // Replaces the link in the copy of kind, so any cause kind had is not carried along.
  marker.cause_ = std::make_shared<const Error>(err);
  Error marked(err.message());
  marked.cause_ = std::make_shared<const Error>(std::move(marker));
  return marked;
}

const std::string& Error::message() const { return node_->message; }

const Error* Error::cause() const { return cause_.get(); }

bool Error::Is(const Error& target) const {
  const void* tag = target.node_->tag;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
    // The null check keeps two ordinary errors, both without a tag, from matching each other.
    if (tag != nullptr && e->node_->tag == tag) return true;
  }
  return false;
}

}  // namespace morva
