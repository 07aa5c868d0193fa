// Normalised e-mail addresses: what the clients' JavaScript computes with
// trim() and toLowerCase().
#include "session/email_address.h"

#include <gtest/gtest.h>

namespace veltrix {
namespace {

TEST(EmailAddressTest, TrimsAndLowerCasesLikeTheClients) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Ada@Example.COM \t\r\n", "ada@example.com"},
      {"\u00A0\u2003ada@example.com\u3000", "ada@example.com"},  // Unicode spaces
      {"J\u00DCRGEN@B\u00C4R.DE", "j\u00FCrgen@b\u00E4r.de"},
      {"\u0130NCI@x.tr", "i\u0307nci@x.tr"},                      // no Turkish rule
      {"\u039F\u0394\u03A5\u03A3\u03A3\u0395\u03A5\u03A3@x.gr", "\u03BF\u03B4\u03C5\u03C3\u03C3\u03B5\u03C5\u03C2@x.gr"},
      {"a b@x.example", "a b@x.example"},                        // inner spaces stay
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeEmailAddress(c.in), c.out);
  }
  EXPECT_EQ(lowerCaseUnicode(" \u00C4 "), " \u00E4 ");
}

}  // namespace
}  // namespace veltrix
