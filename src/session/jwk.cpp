/*
 * Turns the JSON documents of OpenID discovery into plain structs, and the base64url numbers of a
 * key into an RSA public key. Both decoders go through parseObject and requiredText, so a document
 * of the wrong shape surfaces as a DocumentError. importPublicKey chains base64UrlDecode,
 * ensureUnsignedInteger and derTLV, then hands the finished DER to createRsaKey.
 */
#include "session/jwk.h"

#include <nlohmann/json.hpp>

namespace veltrix::CryptoHelper {
namespace {

using json = nlohmann::json;

json parseObject(std::string_view text, const char* what) {
  // With exceptions off, broken JSON gives a discarded value, for which is_object() is false, so
  // the one check below covers both bad text and a wrong top-level type.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) throw DocumentError(std::string(what) + " is not a JSON object");
  return doc;
}

std::string requiredText(const json& object, const char* name, const char* what) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    throw DocumentError(std::string(what) + ": \"" + name + "\" missing or not text");
  }
  return it->get<std::string>();
}

}  // namespace

JWKS decodeJWKS(std::string_view text) {
  json doc = parseObject(text, "key set");
  auto keys = doc.find("keys");
  if (keys == doc.end() || !keys->is_array()) throw DocumentError("key set: \"keys\" missing or not a list");
  JWKS set;
  set.keys.reserve(keys->size());
  for (const json& key : *keys) {
    if (!key.is_object()) throw DocumentError("key set: a key is not an object");
    set.keys.push_back({requiredText(key, "kid", "key"), requiredText(key, "n", "key"),
                        requiredText(key, "e", "key"), requiredText(key, "kty", "key")});
  }
  return set;
}

OIDCConfig decodeOIDCConfig(std::string_view text) {
  json doc = parseObject(text, "OpenID configuration");
  return {requiredText(doc, "jwks_uri", "OpenID configuration")};
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
  // For example "-_8" becomes "+/8", is padded to "+/8=" and decodes to the bytes FB FF.
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return base64DecodeStrict(standard);
}

Bytes ensureUnsignedInteger(std::span<const std::uint8_t> bytes) {
  Bytes out;
  out.reserve(bytes.size() + 1);
  // A DER INTEGER is signed, so a first byte with its top bit set would read as negative: 80 01
  // becomes 00 80 01, while 7F stays as it is.
  if (!bytes.empty() && bytes[0] >= 0x80) out.push_back(0x00);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

KeyPtr importPublicKey(std::string_view modulusB64URL, std::string_view exponentB64URL) {
  auto modulus = base64UrlDecode(modulusB64URL);
  if (!modulus) throw CryptoError::keyImportFailed();
  auto exponent = base64UrlDecode(exponentB64URL);
  if (!exponent) throw CryptoError::keyImportFailed();
  // Tag 0x02 is a DER INTEGER and 0x30 a SEQUENCE. The modulus must come first: the two integers
  // are told apart only by their order.
  Bytes integers = derTLV(0x02, ensureUnsignedInteger(*modulus));
  Bytes second = derTLV(0x02, ensureUnsignedInteger(*exponent));
  integers.insert(integers.end(), second.begin(), second.end());
  return createRsaKey(derTLV(0x30, integers), KeyClass::publicKey);
}

}  // namespace veltrix::CryptoHelper
