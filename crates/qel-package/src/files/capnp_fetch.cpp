/*
 * Turns a caught Cap'n Proto exception into the error value that `fetch`, `decode_message_words`
 * and `guarded` return instead of letting it escape.
 */
#include "files/detail/capnp_fetch.hpp"

namespace qel_package::detail {

CapnpError capnp_error(const kj::Exception& exception) {
  CapnpError error;
  switch (exception.getType()) {
    case kj::Exception::Type::FAILED: error.kind = CapnpError::Kind::Failed; break;
    case kj::Exception::Type::OVERLOADED: error.kind = CapnpError::Kind::Overloaded; break;
    case kj::Exception::Type::DISCONNECTED: error.kind = CapnpError::Kind::Disconnected; break;
    case kj::Exception::Type::UNIMPLEMENTED: error.kind = CapnpError::Kind::Unimplemented; break;
    // A type outside the four above still gives an error, as a plain failure.
    default: error.kind = CapnpError::Kind::Failed; break;
  }
  const kj::StringPtr description = exception.getDescription();
  // Copies the text, since the exception that owns it ends with the caller's catch block.
  error.description.assign(description.begin(), description.size());
  return error;
}

}  // namespace qel_package::detail
