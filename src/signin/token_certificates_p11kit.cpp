#include "signin/token_certificates.h"

#include <p11-kit/iter.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "foundation/log.h"

namespace veltrix {
namespace {

using Bytes = std::vector<unsigned char>;

// One attribute of the iterator's current object; none when it has none.
std::optional<Bytes> attribute(P11KitIter* iter, CK_ATTRIBUTE_TYPE type) {
  CK_FUNCTION_LIST* module = p11_kit_iter_get_module(iter);
  CK_ATTRIBUTE probe = {type, nullptr, 0};
  if (module->C_GetAttributeValue(p11_kit_iter_get_session(iter), p11_kit_iter_get_object(iter), &probe, 1) != CKR_OK ||
      probe.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return std::nullopt;
  }
  Bytes value(probe.ulValueLen);
  CK_ATTRIBUTE read = {type, value.data(), static_cast<CK_ULONG>(value.size())};
  if (module->C_GetAttributeValue(p11_kit_iter_get_session(iter), p11_kit_iter_get_object(iter), &read, 1) != CKR_OK) {
    return std::nullopt;
  }
  value.resize(read.ulValueLen);
  return value;
}

// A PKCS#11 token-info field: fixed width, padded with spaces.
std::string padded(const unsigned char* field, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(field), size);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

std::string nameText(const X509_NAME* name) {
  if (name == nullptr) return {};
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at >= 0) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (length >= 0 && utf8 != nullptr) {
      std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
      OPENSSL_free(utf8);
      return text;
    }
  }
  char buffer[256] = {};
  X509_NAME_oneline(name, buffer, sizeof buffer);
  return buffer;
}

std::string dateText(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return {};
  char buffer[16] = {};
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buffer;
}

// The object's address on its token, as certificate or as private key.
std::string objectUri(CK_TOKEN_INFO* token, const std::optional<Bytes>& id, const std::optional<Bytes>& label,
                      CK_OBJECT_CLASS objectClass) {
  std::unique_ptr<P11KitUri, decltype(&p11_kit_uri_free)> uri(p11_kit_uri_new(), &p11_kit_uri_free);
  std::memcpy(p11_kit_uri_get_token_info(uri.get()), token, sizeof(CK_TOKEN_INFO));
  CK_ATTRIBUTE classAttribute = {CKA_CLASS, &objectClass, sizeof objectClass};
  p11_kit_uri_set_attribute(uri.get(), &classAttribute);
  if (id && !id->empty()) {
    CK_ATTRIBUTE idAttribute = {CKA_ID, const_cast<unsigned char*>(id->data()), static_cast<CK_ULONG>(id->size())};
    p11_kit_uri_set_attribute(uri.get(), &idAttribute);
  } else if (label && !label->empty()) {
    CK_ATTRIBUTE labelAttribute = {CKA_LABEL, const_cast<unsigned char*>(label->data()),
                                   static_cast<CK_ULONG>(label->size())};
    p11_kit_uri_set_attribute(uri.get(), &labelAttribute);
  }
  char* text = nullptr;
  if (p11_kit_uri_format(uri.get(), P11_KIT_URI_FOR_OBJECT_ON_TOKEN, &text) != P11_KIT_URI_OK || text == nullptr) {
    return {};
  }
  std::string out(text);
  std::free(text);
  return out;
}

// The iterator's current certificate, unless it is a CA's or unreadable.
std::optional<net::TokenCertificate> certificateAt(P11KitIter* iter) {
  const auto value = attribute(iter, CKA_VALUE);
  if (!value || value->empty()) return std::nullopt;
  if (const auto category = attribute(iter, CKA_CERTIFICATE_CATEGORY); category && category->size() == sizeof(CK_ULONG)) {
    CK_ULONG which = 0;
    std::memcpy(&which, category->data(), sizeof which);
    if (which == 2) return std::nullopt;  // an authority's
  }
  const unsigned char* der = value->data();
  std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &der, static_cast<long>(value->size())), &X509_free);
  if (!x509 || X509_check_ca(x509.get()) != 0) return std::nullopt;
  const auto id = attribute(iter, CKA_ID);
  const auto label = attribute(iter, CKA_LABEL);
  if ((!id || id->empty()) && (!label || label->empty())) return std::nullopt;  // its key cannot be named
  CK_TOKEN_INFO* token = p11_kit_iter_get_token(iter);
  net::TokenCertificate certificate;
  certificate.certificateUri = objectUri(token, id, label, CKO_CERTIFICATE);
  certificate.keyUri = objectUri(token, id, label, CKO_PRIVATE_KEY);
  if (certificate.certificateUri.empty() || certificate.keyUri.empty()) return std::nullopt;
  certificate.subject = nameText(X509_get_subject_name(x509.get()));
  certificate.issuer = nameText(X509_get_issuer_name(x509.get()));
  certificate.expires = dateText(X509_get0_notAfter(x509.get()));
  certificate.token = padded(token->label, sizeof token->label);
  return certificate;
}

bool isTrustModule(CK_FUNCTION_LIST* module) {
  char* option = p11_kit_config_option(module, "trust-policy");
  const bool trust = option != nullptr && (std::strcmp(option, "yes") == 0 || std::strcmp(option, "true") == 0);
  std::free(option);
  return trust;
}

}  // namespace

std::vector<net::TokenCertificate> listTokenCertificates() {
  std::vector<net::TokenCertificate> found;
  CK_FUNCTION_LIST** modules = p11_kit_modules_load_and_initialize(0);
  if (modules == nullptr) {
    const char* why = p11_kit_message();
    Log().warning(std::string("Client certificates: the PKCS#11 modules cannot be loaded") + (why ? std::string(": ") + why : ""));
    return found;
  }
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509Type = CKC_X_509;
  CK_ATTRIBUTE filter[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                           {CKA_CERTIFICATE_TYPE, &x509Type, sizeof x509Type}};
  for (CK_FUNCTION_LIST** module = modules; *module != nullptr; ++module) {
    if (isTrustModule(*module)) continue;
    P11KitIter* iter = p11_kit_iter_new(nullptr, static_cast<P11KitIterBehavior>(0));
    p11_kit_iter_add_filter(iter, filter, 2);
    p11_kit_iter_begin_with(iter, *module, 0, 0);
    while (p11_kit_iter_next(iter) == CKR_OK) {
      if (auto certificate = certificateAt(iter)) found.push_back(std::move(*certificate));
    }
    p11_kit_iter_free(iter);
  }
  p11_kit_modules_finalize_and_release(modules);
  return found;
}

}  // namespace veltrix
