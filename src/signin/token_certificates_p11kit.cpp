/*
 * Walks the PKCS#11 modules p11-kit is configured with, opens a session on slots that hold a token
 * and turns suitable certificate objects into net::TokenCertificate values. Work goes inwards from
 * module to slot to object: listTokenCertificates() drives the loops, certificateAt() filters and
 * describes one object, and attribute() and objectUri() serve it. p11-kit is reached through a
 * table of function pointers filled at run time. A slot or object that fails is left out without
 * ending the listing, while a p11-kit that cannot be loaded is logged and gives an empty list.
 */
#include "signin/token_certificates.h"

#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/loaded_library.h"
#include "foundation/log.h"
#include "net/certificate_name.h"

namespace veltrix {
namespace {

using Bytes = std::vector<unsigned char>;

// p11-kit is loaded when the certificates are first listed: linked in, it
// was mapped and relocated in every start-up for a list most sessions never
// ask for. It stays loaded once it is (its modules are loaded and released
// on each listing).
struct P11Kit {
  // Naming a function inside decltype takes its exact type from the header without making the
  // program link to it. A direct call would bring that link back.
  decltype(&p11_kit_modules_load_and_initialize) modulesLoadAndInitialize = nullptr;
  decltype(&p11_kit_modules_finalize_and_release) modulesFinalizeAndRelease = nullptr;
  decltype(&p11_kit_message) message = nullptr;
  decltype(&p11_kit_config_option) configOption = nullptr;
  decltype(&p11_kit_uri_new) uriNew = nullptr;
  decltype(&p11_kit_uri_free) uriFree = nullptr;
  decltype(&p11_kit_uri_get_token_info) uriGetTokenInfo = nullptr;
  decltype(&p11_kit_uri_set_attribute) uriSetAttribute = nullptr;
  decltype(&p11_kit_uri_format) uriFormat = nullptr;

  // The library, or none (with the reason) when it cannot be loaded.
  static const P11Kit* get(std::string* why) { return loadedOnce<P11Kit>(why, &load); }

 private:
  static std::pair<std::optional<P11Kit>, std::string> load() {
    constexpr const char* kLibrary = "libp11-kit.so.0";
    std::string why;
    const auto handle = LoadedLibrary::open(kLibrary, why);
    if (!handle) return {std::nullopt, why};
    P11Kit library;
    // All nine or none: the chain stops at the first name not found, and a partly filled table is
    // never handed out.
    const bool found = handle->find("p11_kit_modules_load_and_initialize", library.modulesLoadAndInitialize) &&
                       handle->find("p11_kit_modules_finalize_and_release", library.modulesFinalizeAndRelease) &&
                       handle->find("p11_kit_message", library.message) &&
                       handle->find("p11_kit_config_option", library.configOption) &&
                       handle->find("p11_kit_uri_new", library.uriNew) &&
                       handle->find("p11_kit_uri_free", library.uriFree) &&
                       handle->find("p11_kit_uri_get_token_info", library.uriGetTokenInfo) &&
                       handle->find("p11_kit_uri_set_attribute", library.uriSetAttribute) &&
                       handle->find("p11_kit_uri_format", library.uriFormat);
    if (!found) return {std::nullopt, std::string(kLibrary) + " lacks a function it should have"};
    return {library, {}};
  }
};

// An object on a token, seen through an open session.
struct TokenObject {
  // Owns nothing: it is good only while the session is open and the token info it points to is in
  // scope.
  CK_FUNCTION_LIST* module;
  CK_SESSION_HANDLE session;
  CK_OBJECT_HANDLE object;
  CK_TOKEN_INFO* token;
};

// One attribute of the object; none when it has none.
std::optional<Bytes> attribute(const TokenObject& at, CK_ATTRIBUTE_TYPE type) {
  // The call with a null buffer asks for the length alone; the second call fills a buffer of that
  // size.
  CK_ATTRIBUTE probe = {type, nullptr, 0};
  if (at.module->C_GetAttributeValue(at.session, at.object, &probe, 1) != CKR_OK ||
      probe.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return std::nullopt;
  }
  Bytes value(probe.ulValueLen);
  CK_ATTRIBUTE read = {type, value.data(), static_cast<CK_ULONG>(value.size())};
  if (at.module->C_GetAttributeValue(at.session, at.object, &read, 1) != CKR_OK) {
    return std::nullopt;
  }
  // The second answer may be shorter than the length first announced.
  value.resize(read.ulValueLen);
  return value;
}

// A PKCS#11 token-info field: fixed width, padded with spaces.
std::string padded(const unsigned char* field, std::size_t size) {
  // The field has no terminating zero, so its size must be given. A 32-byte label of "Card" and 28
  // spaces becomes "Card".
  std::string text(reinterpret_cast<const char*>(field), size);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// Gives year, month and day in GMT, or an empty text when the time is missing or cannot be read.
std::string dateText(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return {};
  char buffer[32] = {};
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

// The object's address on its token, as certificate or as private key.
std::string objectUri(const P11Kit& p11, CK_TOKEN_INFO* token, const std::optional<Bytes>& id,
                      const std::optional<Bytes>& label, CK_OBJECT_CLASS objectClass) {
  std::unique_ptr<P11KitUri, decltype(&p11_kit_uri_free)> uri(p11.uriNew(), p11.uriFree);
  // The URI hands out its own token block, which is filled in place.
  std::memcpy(p11.uriGetTokenInfo(uri.get()), token, sizeof(CK_TOKEN_INFO));
  // The class is all that differs between a certificate's URI and its key's.
  CK_ATTRIBUTE classAttribute = {CKA_CLASS, &objectClass, sizeof objectClass};
  p11.uriSetAttribute(uri.get(), &classAttribute);
  // The id is preferred; the label stands in only when the id is absent or empty.
  if (id && !id->empty()) {
    CK_ATTRIBUTE idAttribute = {CKA_ID, const_cast<unsigned char*>(id->data()), static_cast<CK_ULONG>(id->size())};
    p11.uriSetAttribute(uri.get(), &idAttribute);
  } else if (label && !label->empty()) {
    CK_ATTRIBUTE labelAttribute = {CKA_LABEL, const_cast<unsigned char*>(label->data()),
                                   static_cast<CK_ULONG>(label->size())};
    p11.uriSetAttribute(uri.get(), &labelAttribute);
  }
  char* text = nullptr;
  if (p11.uriFormat(uri.get(), P11_KIT_URI_FOR_OBJECT_ON_TOKEN, &text) != P11_KIT_URI_OK || text == nullptr) {
    return {};
  }
  std::string out(text);
  // p11-kit allocates the text with malloc, so it is released with free.
  std::free(text);
  return out;
}

// The certificate, unless it is an authority's or unreadable.
std::optional<net::TokenCertificate> certificateAt(const P11Kit& p11, const TokenObject& object) {
  const auto value = attribute(object, CKA_VALUE);
  if (!value || value->empty()) return std::nullopt;
  // The category is optional, and the size check keeps the copy below from reading past a value of
  // another length.
  if (const auto category = attribute(object, CKA_CERTIFICATE_CATEGORY); category && category->size() == sizeof(CK_ULONG)) {
    CK_ULONG which = 0;
    std::memcpy(&which, category->data(), sizeof which);
    if (which == 2) return std::nullopt;  // an authority's
  }
  // d2i_X509 advances the pointer it is given, so it gets one of its own.
  const unsigned char* der = value->data();
  std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &der, static_cast<long>(value->size())), &X509_free);
  // Any answer but 0 counts as an authority, so a self-signed version 1 certificate is left out
  // too.
  if (!x509 || X509_check_ca(x509.get()) != 0) return std::nullopt;
  const auto id = attribute(object, CKA_ID);
  const auto label = attribute(object, CKA_LABEL);
  if ((!id || id->empty()) && (!label || label->empty())) return std::nullopt;  // its key cannot be named
  CK_TOKEN_INFO* token = object.token;
  net::TokenCertificate certificate;
  certificate.certificateUri = objectUri(p11, token, id, label, CKO_CERTIFICATE);
  // The key itself is not looked for: without a login, tokens usually hide private keys. The URI
  // relies on the key carrying the same id or label as its certificate.
  certificate.keyUri = objectUri(p11, token, id, label, CKO_PRIVATE_KEY);
  if (certificate.certificateUri.empty() || certificate.keyUri.empty()) return std::nullopt;
  certificate.subject = net::certificateNameText(X509_get_subject_name(x509.get()));
  certificate.issuer = net::certificateNameText(X509_get_issuer_name(x509.get()));
  certificate.expires = dateText(X509_get0_notAfter(x509.get()));
  certificate.token = padded(token->label, sizeof token->label);
  return certificate;
}

// An unset option comes back null and means no trust module; free accepts null, so both cases
// share one path.
bool isTrustModule(const P11Kit& p11, CK_FUNCTION_LIST* module) {
  char* option = p11.configOption(module, "trust-policy");
  const bool trust = option != nullptr && (std::strcmp(option, "yes") == 0 || std::strcmp(option, "true") == 0);
  std::free(option);
  return trust;
}

}  // namespace

std::vector<net::TokenCertificate> listTokenCertificates() {
  std::vector<net::TokenCertificate> found;
  std::string unloaded;
  const P11Kit* library = P11Kit::get(&unloaded);
  if (library == nullptr) {
    Log().warning("Client certificates: the PKCS#11 modules cannot be loaded: " + unloaded);
    return found;
  }
  const P11Kit& p11 = *library;
  CK_FUNCTION_LIST** modules = p11.modulesLoadAndInitialize(0);
  if (modules == nullptr) {
    // Asked for straight after the failure, since it describes the latest p11-kit error; it may be
    // null.
    const char* why = p11.message();
    Log().warning(std::string("Client certificates: the PKCS#11 modules cannot be loaded") + (why ? std::string(": ") + why : ""));
    return found;
  }
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509Type = CKC_X_509;
  // Both attributes must match, so other kinds of certificate objects never reach certificateAt().
  CK_ATTRIBUTE filter[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                           {CKA_CERTIFICATE_TYPE, &x509Type, sizeof x509Type}};
  // The list ends with a null entry; it carries no count.
  for (CK_FUNCTION_LIST** module = modules; *module != nullptr; ++module) {
    if (isTrustModule(p11, *module)) continue;
    CK_FUNCTION_LIST* f = *module;
    CK_ULONG slotCount = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &slotCount) != CKR_OK || slotCount == 0) continue;
    std::vector<CK_SLOT_ID> slots(slotCount);
    if (f->C_GetSlotList(CK_TRUE, slots.data(), &slotCount) != CKR_OK) continue;
    // A token may be pulled out between the two calls, which leaves fewer slots than first
    // counted. If one was added, the second call fails for want of room and the module is skipped.
    slots.resize(slotCount);
    for (const CK_SLOT_ID slot : slots) {
      CK_TOKEN_INFO token{};
      CK_SESSION_HANDLE session = 0;
      // The session is read-only and no PIN is asked for, so only objects visible without a login
      // are found. On failure no session is open, and none needs closing.
      if (f->C_GetTokenInfo(slot, &token) != CKR_OK ||
          f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        continue;
      }
      std::vector<CK_OBJECT_HANDLE> objects;
      if (f->C_FindObjectsInit(session, filter, 2) == CKR_OK) {
        // Handles come in batches of up to 32 until an empty one: 40 objects arrive as 32, 8 and
        // 0.
        CK_OBJECT_HANDLE batch[32];
        CK_ULONG got = 0;
        while (f->C_FindObjects(session, batch, 32, &got) == CKR_OK && got > 0) objects.insert(objects.end(), batch, batch + got);
        f->C_FindObjectsFinal(session);
      }
      for (const CK_OBJECT_HANDLE object : objects) {
        if (auto certificate = certificateAt(p11, {f, session, object, &token})) {
          found.push_back(std::move(*certificate));
        }
      }
      // Closed only after the objects are read, because their handles are used through this
      // session.
      f->C_CloseSession(session);
    }
  }
  // The skips above stay inside the loops, so this is reached whenever the modules were loaded. No
  // module function may be called after it.
  p11.modulesFinalizeAndRelease(modules);
  return found;
}

}  // namespace veltrix
