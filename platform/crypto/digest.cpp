/*
 * Wraps one OpenSSL EVP context per object, created and initialised in the constructor and freed
 * in the destructor. Bytes go through update into that context; finish extracts the result and
 * initialises the same context again, so one object can produce several digests in turn.
 */
#include "platform/crypto/digest.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace platform::crypto {
namespace detail {
namespace {

const EVP_MD* message_digest(DigestContext::Algorithm algorithm) {
  return algorithm == DigestContext::Algorithm::sha1 ? EVP_sha1() : EVP_sha256();
}

EVP_MD_CTX* start(DigestContext::Algorithm algorithm) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) throw std::bad_alloc();
  if (EVP_DigestInit_ex(context, message_digest(algorithm), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so the context has to be freed here.
    EVP_MD_CTX_free(context);
    throw std::runtime_error("digest initialisation failed");
  }
  return context;
}

}  // namespace

DigestContext::DigestContext(Algorithm algorithm) : algorithm_(algorithm), context_(start(algorithm)) {}

DigestContext::~DigestContext() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void DigestContext::update(const void* data, size_t length) {
  if (length == 0) return;
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, length);
}

void DigestContext::finish(uint8_t* out, size_t length) {
  auto* context = static_cast<EVP_MD_CTX*>(context_);
  // OpenSSL writes the algorithm's full size whatever `length` is, hence the scratch buffer; the
  // loop cuts or zero-pads to fit.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int produced = 0;
  EVP_DigestFinal_ex(context, digest, &produced);
  for (size_t i = 0; i < length; ++i) out[i] = i < produced ? digest[i] : 0;
  EVP_DigestInit_ex(context, message_digest(algorithm_), nullptr);
}

}  // namespace detail
}  // namespace platform::crypto
