/*
 * Defines a GObject subclass of GTlsCertificate whose instances hold one reference-counted byte
 * array. newDerCertificate copies the caller's bytes and passes them as a construction property,
 * so they arrive through setProperty; getProperty hands them back raw or as PEM, and finalize
 * drops the reference. The type is registered on first use, and classInit connects these functions
 * before the first instance exists.
 */
#include "webview/der_certificate.h"

#include <gio/gio.h>

#include <string>

#include "crypto/crypto_der.h"

namespace veltrix {
namespace {

// The parent must stay the first member, since GObject uses one pointer for both types. GObject
// zeroes new instances, so `der` is null until setProperty stores an array.
struct DerCertificate {
  GTlsCertificate parent;
  GByteArray* der;
};

struct DerCertificateClass {
  GTlsCertificateClass parent;
};

// Declared early because asDer needs the type, while the definition needs classInit and, through
// it, the functions that call asDer.
GType derCertificateType();

DerCertificate* asDer(GObject* object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, derCertificateType(), DerCertificate);
}

// The properties of GTlsCertificate, each answered here: the base class
// answers only some of them, and warns on the rest.
enum Property : guint {
  // Numbering starts at 1 because GObject reserves property id 0.
  kCertificate = 1,
  kCertificatePem,
  kPrivateKey,
  kPrivateKeyPem,
  kIssuer,
  kPkcs11Uri,
  kPrivateKeyPkcs11Uri,
  kNotValidBefore,
  kNotValidAfter,
  kSubjectName,
  kIssuerName,
  kDnsNames,
  kIpAddresses,
};

constexpr struct {
  Property id;
  const char* name;
} kProperties[] = {
    {kCertificate, "certificate"},
    {kCertificatePem, "certificate-pem"},
    {kPrivateKey, "private-key"},
    {kPrivateKeyPem, "private-key-pem"},
    {kIssuer, "issuer"},
    {kPkcs11Uri, "pkcs11-uri"},
    {kPrivateKeyPkcs11Uri, "private-key-pkcs11-uri"},
    {kNotValidBefore, "not-valid-before"},
    {kNotValidAfter, "not-valid-after"},
    {kSubjectName, "subject-name"},
    {kIssuerName, "issuer-name"},
    {kDnsNames, "dns-names"},
    {kIpAddresses, "ip-addresses"},
};

// The text form the backends give: the armour's last line ends in a newline.
std::string pemOf(const GByteArray* der) {
  return CryptoHelper::pemFormat({der->data, der->len}, "CERTIFICATE") + "\n";
}

void getProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = asDer(object);
  switch (id) {
    case kCertificate:
      g_value_set_boxed(value, self->der);
      break;
    case kCertificatePem:
      // The temporary string lives until the end of this statement, and g_value_set_string copies
      // it before then.
      g_value_set_string(value, self->der != nullptr ? pemOf(self->der).c_str() : nullptr);
      break;
    case kIssuer:
      g_value_set_object(value, nullptr);
      break;
    // The empty answers are grouped by value type, as each setter accepts only a GValue of its own
    // kind: boxed here, strings below, an object for the issuer.
    case kPrivateKey:
    case kNotValidBefore:
    case kNotValidAfter:
    case kDnsNames:
    case kIpAddresses:
      g_value_set_boxed(value, nullptr);
      break;
    case kPrivateKeyPem:
    case kPkcs11Uri:
    case kPrivateKeyPkcs11Uri:
    case kSubjectName:
    case kIssuerName:
      g_value_set_string(value, nullptr);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

// Construct-only: the bytes come in as "certificate"; everything else a
// caller may pass stays empty.
void setProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = asDer(object);
  switch (id) {
    case kCertificate: {
      auto* der = static_cast<GByteArray*>(g_value_get_boxed(value));
      if (self->der != nullptr) g_byte_array_unref(self->der);
      // The GValue keeps its own reference, so the instance takes another to hold the array after
      // the call.
      self->der = der != nullptr ? g_byte_array_ref(der) : nullptr;
      break;
    }
    // GObject also sets construct-only properties the caller left out, using their defaults, so
    // these cases are reached even when only "certificate" is given. Without them each new
    // certificate would log warnings.
    case kCertificatePem:
    case kPrivateKey:
    case kPrivateKeyPem:
    case kIssuer:
    case kPkcs11Uri:
    case kPrivateKeyPkcs11Uri:
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void finalize(GObject* object) {
  auto* self = asDer(object);
  if (self->der != nullptr) g_byte_array_unref(self->der);
  // The parent's finalize must run last, as it ends the instance's life. Looking it up from the
  // object's own class relies on nothing deriving from this type.
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

GTlsCertificateFlags verify(GTlsCertificate*, GSocketConnectable*, GTlsCertificate*) {
  return G_TLS_CERTIFICATE_GENERIC_ERROR;
}

void classInit(gpointer klass, gpointer) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->get_property = getProperty;
  objectClass->set_property = setProperty;
  objectClass->finalize = finalize;
  G_TLS_CERTIFICATE_CLASS(klass)->verify = verify;
  auto* parent = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  for (const auto& property : kProperties) {
    // Only what this GLib's base class has.
    if (g_object_class_find_property(parent, property.name) != nullptr) {
      // An override keeps the parent's value type and flags; the id is what getProperty and
      // setProperty receive in their switch.
      g_object_class_override_property(objectClass, property.id, property.name);
    }
  }
}

GType derCertificateType() {
  // The static local registers the type once, even with several threads calling, as GObject
  // refuses a second type of the same name.
  static const GType type = g_type_register_static_simple(
      G_TYPE_TLS_CERTIFICATE, "VeltrixDerCertificate", sizeof(DerCertificateClass), classInit,
      sizeof(DerCertificate), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

}  // namespace

GTlsCertificate* newDerCertificate(std::span<const std::uint8_t> der) {
  GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(der.size()));
  g_byte_array_append(bytes, der.data(), static_cast<guint>(der.size()));
  auto* certificate = G_TLS_CERTIFICATE(g_object_new(derCertificateType(), "certificate", bytes, nullptr));
  // The certificate took its own reference in setProperty, so this drops only the local one and
  // leaves the certificate as the array's owner.
  g_byte_array_unref(bytes);
  return certificate;
}

}  // namespace veltrix
