// Guards the release archive's layout checks on real archives (GNU tar's and
// Python's formats, the fuzz seeds): a name that leaves the top folder, a
// link out of it, a hard link or device, a size claim past the bounds or a
// stream cut short must each be refused with its reason, and every format a
// release can come in must pass. Hand-built streams try the same through
// GNU long names and pax records.

#include "release/release_archive.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/test_support.h"

namespace veltrix::release {
namespace {
namespace fs = std::filesystem;

const fs::path kSeeds = fs::path(VELTRIX_TESTS_DIR) / ".." / "fuzz" / "corpus" / "release_archive";
constexpr const char* kTop = "new-veltrix-2.0.0.0-linux-x64";

std::optional<ArchiveLayout> checkTarFile(const fs::path& file, std::string& error, ArchiveLimits limits = {}) {
  TarEntryChecker checker(limits);
  checker.feed(test::readFile(file));
  auto layout = checker.finish();
  error = checker.error();
  return layout;
}

// One tar block: a header of `type` for `name` with `size` bytes of content
// (octal size, ustar magic, its checksum), then the content padded to blocks.
std::string tarMember(char type, const std::string& name, const std::string& content = {},
                      const std::string& link = {}) {
  std::string header(512, '\0');
  header.replace(0, name.size(), name);
  header.replace(100, 7, "0000644");
  char size[12];
  std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(content.size()));
  header.replace(124, 11, size);
  header.replace(136, 11, "00000000000");
  header[156] = type;
  header.replace(157, link.size(), link);
  header.replace(257, 6, std::string("ustar\0", 6));
  header.replace(263, 2, "00");
  header.replace(148, 8, "        ");
  unsigned sum = 0;
  for (const char c : header) sum += static_cast<unsigned char>(c);
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  header.replace(148, 7, std::string(checksum, 6) + '\0');
  std::string padded = content;
  padded.resize((content.size() + 511) / 512 * 512, '\0');
  return header + padded;
}

std::string paxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

std::string tarCheckError(const std::string& stream) {
  TarEntryChecker checker;
  checker.feed(stream + std::string(1024, '\0'));
  return checker.finish() ? std::string() : checker.error();
}

TEST(ReleaseArchive, RealArchivesTable) {
  static constexpr struct {
    const char* file;
    const char* error;  // "" when accepted
  } kCases[] = {
      {"good-gnu-tar.tar.gz", ""},
      {"good-gnu.tar.gz", ""},
      {"good-gnu-longname.tar.gz", ""},
      {"good-pax.tar.gz", ""},
      {"good-ustar-prefix.tar.gz", ""},
      {"good-link-inside.tar.gz", ""},
      {"good-two-members.tar.gz", ""},
      {"bad-dotdot.tar.gz", "a name with \"..\": \"new-veltrix-2.0.0.0-linux-x64/../evil\""},
      {"bad-dotdot-pax.tar.gz", "a name with \"..\""},
      {"bad-absolute.tar.gz", "an absolute name: \"/tmp/evil\""},
      {"bad-second-top.tar.gz", "an entry outside the top folder"},
      {"bad-dot-top.tar.gz", "no top folder"},
      {"bad-top-is-file.tar.gz", "a top folder that is not a folder"},
      {"bad-top-is-link.tar.gz", "a top folder that is not a folder"},
      {"bad-symlink-absolute.tar.gz", "a link to an absolute path: \"/etc/passwd\""},
      {"bad-symlink-climbs.tar.gz", "a link that climbs with \"..\""},
      {"bad-symlink-arrow-name.tar.gz", "a link to an absolute path: \"/etc\""},
      {"bad-hardlink.tar.gz", "a hard link"},
      {"bad-device.tar.gz", "an entry of type \"3\""},
      {"bad-fifo.tar.gz", "an entry of type \"6\""},
      {"bad-huge-base256.tar.gz", "an entry of 1152921504606846976 bytes, beyond the bound"},
      {"bad-huge-pax.tar.gz", "an entry of 1000000000000000 bytes, beyond the bound"},
      {"bad-huge-octal.tar.gz", "the archive ends inside an entry"},
      {"bad-checksum.tar.gz", "a header with a wrong checksum"},
      {"bad-truncated-gzip.tar.gz", "truncated gzip data"},
      {"bad-gzip-crc.tar.gz", "broken gzip data"},
      {"bad-trailing-garbage.tar.gz", "broken gzip data"},
      {"bad-empty.tar.gz", "the archive ends without its end marker"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    std::string error;
    const auto layout = checkReleaseArchive(kSeeds / c.file, &error);
    if (*c.error == '\0') {
      ASSERT_TRUE(layout) << error;
      EXPECT_EQ(layout->topFolder, kTop);
    } else {
      EXPECT_FALSE(layout);
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
  std::string error;
  EXPECT_FALSE(checkReleaseArchive(kSeeds / "no such file.tar.gz", &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(ReleaseArchive, BareTarStreamCutShortOrUnterminated) {
  std::string error;
  EXPECT_TRUE(checkTarFile(kSeeds / "good-gnu.tar", error)) << error;
  EXPECT_FALSE(checkTarFile(kSeeds / "bad-truncated-tar.tar", error));
  EXPECT_EQ(error, "the archive ends inside an entry");
  EXPECT_FALSE(checkTarFile(kSeeds / "bad-no-end-marker.tar", error));
  EXPECT_EQ(error, "the archive ends without its end marker");
}

TEST(ReleaseArchive, BoundsOnEntriesNamesAndBytes) {
  // good-gnu.tar: seven entries, 45 bytes of files, in 10240 bytes of stream.
  std::string error;
  const auto layout = checkTarFile(kSeeds / "good-gnu.tar", error);
  ASSERT_TRUE(layout) << error;
  EXPECT_EQ(layout->entries, 7u);

  ArchiveLimits entries;
  entries.maxEntries = 6;
  EXPECT_FALSE(checkTarFile(kSeeds / "good-gnu.tar", error, entries));
  EXPECT_EQ(error, "more than 6 entries");

  ArchiveLimits names;
  names.maxNameBytes = 40;
  EXPECT_FALSE(checkTarFile(kSeeds / "good-gnu.tar", error, names));
  EXPECT_EQ(error, "a name longer than 40");

  // The padding after the end marker counts too: a gzip bomb of zeros
  // behind a small archive stops at the bound.
  ArchiveLimits bytes;
  bytes.maxUnpackedBytes = 8192;
  EXPECT_FALSE(checkTarFile(kSeeds / "good-gnu.tar", error, bytes));
  EXPECT_EQ(error, "more than 8192 bytes of tar stream");
}

TEST(ReleaseArchive, ExtendedHeadersCannotSmuggleANameOrLinkOut) {
  const std::string top = tarMember('5', std::string(kTop) + "/");
  EXPECT_EQ(tarCheckError(top + tarMember('0', std::string(kTop) + "/a", "x")), "");
  EXPECT_EQ(tarCheckError(top + tarMember('L', "././@LongLink", std::string(kTop) + "/../evil") +
                          tarMember('0', "short", "x")),
            "a name with \"..\": \"" + std::string(kTop) + "/../evil\"");
  EXPECT_EQ(tarCheckError(top + tarMember('K', "././@LongLink", "/etc/passwd") +
                          tarMember('2', std::string(kTop) + "/link", {}, "fine")),
            "a link to an absolute path: \"/etc/passwd\"");
  EXPECT_EQ(tarCheckError(top + tarMember('x', "pax", paxRecord("linkpath", "../../etc")) +
                          tarMember('2', std::string(kTop) + "/link", {}, "fine")),
            "a link that climbs with \"..\": \"../../etc\"");
  EXPECT_EQ(tarCheckError(top + tarMember('x', "pax", paxRecord("path", std::string(kTop) + std::string("/a\0b", 4))) +
                          tarMember('0', "short", "x")),
            "a name holding NUL: \"" + std::string(kTop) + "/a\\x00b\"");
  EXPECT_EQ(tarCheckError(top + tarMember('g', "pax", paxRecord("path", "/evil")) +
                          tarMember('0', std::string(kTop) + "/a", "x")),
            "a global pax header that sets path");
  EXPECT_EQ(tarCheckError(top + tarMember('L', "././@LongLink", std::string(kTop) + "/a") +
                          tarMember('L', "././@LongLink", "/evil") + tarMember('0', "short", "x")),
            "two extended headers for one entry");
}

// The installation marker directly in the top folder is read, whatever
// member or header names it; one elsewhere is not the tree's, and a marker
// that could not be two short lines, or a second one, refuses the archive.
TEST(ReleaseArchive, ReadsTheInstallationMarker) {
  const std::string top = tarMember('5', std::string(kTop) + "/");
  const std::string marker = std::string(kTop) + "/.new-veltrix-installation";
  const std::string stamp = "1.2.0.0\nx64\n";
  const struct {
    const char* name;
    std::string stream;
    std::optional<std::string> marker;
    std::string error;
  } kCases[] = {
      {"plain member", top + tarMember('0', marker, stamp), stamp, ""},
      {"after other content, block-aligned",
       top + tarMember('0', std::string(kTop) + "/a", std::string(512, 'a')) + tarMember('0', marker, stamp), stamp, ""},
      {"named by a pax record",
       top + tarMember('x', "pax", paxRecord("path", marker)) + tarMember('0', "short", stamp), stamp, ""},
      {"named by a GNU long name", top + tarMember('L', "././@LongLink", marker) + tarMember('0', "short", stamp),
       stamp, ""},
      {"with a doubled slash", top + tarMember('0', std::string(kTop) + "//.new-veltrix-installation", stamp), stamp,
       ""},
      {"empty", top + tarMember('0', marker, ""), std::string(), ""},
      {"in a sub-folder", top + tarMember('0', std::string(kTop) + "/bin/.new-veltrix-installation", stamp),
       std::nullopt, ""},
      {"none", top + tarMember('0', std::string(kTop) + "/a", "x"), std::nullopt, ""},
      {"a link", top + tarMember('2', marker, {}, "bin/new-veltrix"), std::nullopt, ""},
      {"too large", top + tarMember('0', marker, std::string(5000, '1')), std::nullopt,
       "an installation marker of 5000 bytes"},
      {"twice", top + tarMember('0', marker, stamp) + tarMember('0', marker, "9.9.9.9\nx64\n"), std::nullopt,
       "two installation markers"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TarEntryChecker checker;
    checker.feed(c.stream + std::string(1024, '\0'));
    const auto layout = checker.finish();
    if (!c.error.empty()) {
      EXPECT_FALSE(layout);
      EXPECT_EQ(checker.error(), c.error);
      continue;
    }
    ASSERT_TRUE(layout) << checker.error();
    EXPECT_EQ(layout->marker, c.marker);
  }
  // Fed a byte at a time, as a slow inflate hands it on.
  TarEntryChecker checker;
  const std::string stream = top + tarMember('0', marker, stamp) + std::string(1024, '\0');
  for (const char c : stream) checker.feed(std::string_view(&c, 1));
  const auto layout = checker.finish();
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->marker, stamp);
}

}  // namespace
}  // namespace veltrix::release
