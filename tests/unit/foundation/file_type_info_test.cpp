/*
 * Runs extension lookups against a fake desktop registry and a fake icon renderer and checks the
 * answers. A query goes from the extension to a MIME type, from there to the default application,
 * the application list and the type's icon name, and the renderer then turns icon names into PNG
 * text. Several tests change the fake's maps between two queries on the same lookup and expect the
 * second answer to follow, so answers must not be remembered.
 */
#include "foundation/file_type_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_desktop_apps.h"

namespace veltrix {
namespace {

using test::FakeDesktopApps;
using test::FakeIconRenderer;

constexpr const char* kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

AppEntry app(const std::string& id, const std::string& name, const std::string& icon = "") {
  return AppEntry{id, name, "/usr/share/applications/" + id, icon.empty() ? "icon-" + id : icon};
}

class FileTypeLookupTest : public testing::Test {
 protected:
  // This body runs after lookup_ has been built, so the maps are still empty while FileTypeLookup
  // is constructed; it has to read them at query time.
  FileTypeLookupTest() {
    // "bare" has a type but no applications, while "dir" leads to the folder type, which a query
    // answers as unknown.
    apps_.typeByExtension = {{"docx", kDocx}, {"bare", "application/x-bare"}, {"dir", "inode/directory"}};
    apps_.iconByType = {{kDocx, "x-office-document"}};
    apps_.defaultByType = {{kDocx, app("zeta.desktop", "Zeta Writer")}};
    // The list is out of order on purpose: the default stands second, two names differ only in
    // case, one id comes twice and one icon cannot be rendered.
    apps_.appsByType = {{kDocx,
                         {app("beta.desktop", "beta"), app("zeta.desktop", "Zeta Writer"),
                          app("alpha.desktop", "Alpha"), app("beta-two.desktop", "Beta"),
                          app("omega.desktop", "omega", "broken"), app("alpha.desktop", "Alpha again", "other")}}};
  }

  // Must stay above lookup_, as must icons_: members are initialized in declaration order and
  // lookup_ takes both.
  FakeDesktopApps apps_;
  std::shared_ptr<FakeIconRenderer> icons_ = std::make_shared<FakeIconRenderer>();
  FileTypeLookup lookup_{apps_, icons_};
};

TEST_F(FileTypeLookupTest, ExtensionForms) {
  // One leading dot is removed and the rest is reported as asked: "..docx" gives ".docx" and
  // "DOCX" keeps its capitals, yet both find the registered type.
  static constexpr struct {
    const char* asked;
    const char* extensionName;  // "" : the unknown answer
  } kCases[] = {
      {"docx", "docx"}, {".docx", "docx"}, {"DOCX", "DOCX"}, {"..docx", ".docx"},
      {"", ""},         {".", ""},         {"zzqq", ""},     {"dir", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.asked);
    FileTypeInfo info = lookup_.query(c.asked);
    EXPECT_EQ(info.extensionName, c.extensionName);
    EXPECT_EQ(info.isRegistered, *c.extensionName != '\0');
    if (*c.extensionName == '\0') {
      EXPECT_EQ(info, FileTypeInfo::unknown());
    }
  }
  EXPECT_EQ(lookup_.query("docx"), lookup_.query(".docx"));
}

TEST_F(FileTypeLookupTest, HandlersDeduplicatedDefaultFirstThenByNameIgnoringCase) {
  FileTypeInfo info = lookup_.query("docx");
  ASSERT_TRUE(info.isRegistered);
  EXPECT_EQ(info.defaultAppURL, std::optional<std::string>("file:///usr/share/applications/zeta.desktop"));

  std::vector<std::string> order;
  // The ids show that sorting goes by display name: by id, "beta-two.desktop" would come before
  // "beta.desktop", because '-' sorts before '.'.
  for (const auto& h : info.openHandlers) order.push_back(h.name);
  // "beta" and "Beta" compare equal without case and keep the registry's order;
  // the second listing of alpha.desktop is dropped.
  EXPECT_EQ(order, (std::vector<std::string>{"zeta.desktop", "alpha.desktop", "beta.desktop", "beta-two.desktop",
                                             "omega.desktop"}));
  const VerbHandler& first = info.openHandlers.front();
  EXPECT_TRUE(first.isDefault);
  EXPECT_EQ(first.uiName, "Zeta Writer");
  EXPECT_EQ(first.appURL, "file:///usr/share/applications/zeta.desktop");
  EXPECT_EQ(first.iconBase64Png, std::optional<std::string>("png(icon-zeta.desktop)"));
  const VerbHandler& alpha = info.openHandlers[1];
  EXPECT_FALSE(alpha.isDefault);
  // Name and icon come from the first listing of alpha.desktop; the dropped one would have given
  // "Alpha again" and "png(other)".
  EXPECT_EQ(alpha.uiName, "Alpha");
  EXPECT_EQ(alpha.iconBase64Png, std::optional<std::string>("png(icon-alpha.desktop)"));
  EXPECT_EQ(info.openHandlers.back().iconBase64Png, std::nullopt);  // "broken" does not render

  EXPECT_EQ(info.iconBase64Png, std::optional<std::string>("png(x-office-document)"));
  EXPECT_EQ(icons_->calls, 1);  // every icon of one query in one trip
}

TEST_F(FileTypeLookupTest, TypeIconFallsBackToTheDefaultApplicationsIcon) {
  apps_.iconByType[kDocx] = "broken";
  EXPECT_EQ(lookup_.query("docx").iconBase64Png, std::optional<std::string>("png(icon-zeta.desktop)"));

  // With no default left, the first handler in sorted order lends its icon, here Alpha's.
  apps_.defaultByType.clear();
  FileTypeInfo noDefault = lookup_.query("docx");
  EXPECT_EQ(noDefault.defaultAppURL, std::nullopt);
  EXPECT_TRUE(noDefault.isRegistered);
  for (const auto& h : noDefault.openHandlers) EXPECT_FALSE(h.isDefault);
  EXPECT_EQ(noDefault.openHandlers.front().name, "alpha.desktop");
  EXPECT_EQ(noDefault.iconBase64Png, std::optional<std::string>("png(icon-alpha.desktop)"));
}

TEST_F(FileTypeLookupTest, TypeWithoutApplications) {
  // A known type without applications differs from the unknown answer: the extension name is
  // filled in although isRegistered is false.
  FileTypeInfo info = lookup_.query(".bare");
  EXPECT_EQ(info.extensionName, "bare");
  EXPECT_FALSE(info.isRegistered);
  EXPECT_EQ(info.defaultAppURL, std::nullopt);
  EXPECT_TRUE(info.openHandlers.empty());
  EXPECT_EQ(info.iconBase64Png, std::nullopt);
  // With no icon name to draw, the renderer is not called at all.
  EXPECT_EQ(icons_->calls, 0);

  // A default application alone registers the type.
  apps_.defaultByType["application/x-bare"] = app("only.desktop", "Only");
  FileTypeInfo withDefault = lookup_.query("bare");
  EXPECT_TRUE(withDefault.isRegistered);
  EXPECT_TRUE(withDefault.openHandlers.empty());
}

TEST_F(FileTypeLookupTest, FolderAndDocumentIcons) {
  apps_.iconByType["inode/directory"] = "folder";
  apps_.iconByType["application/octet-stream"] = "application-x-generic";
  EXPECT_EQ(lookup_.folderIconBase64Png(), std::optional<std::string>("png(folder)"));
  EXPECT_EQ(lookup_.genericDocumentIconBase64Png(), std::optional<std::string>("png(application-x-generic)"));
  // The generic document icon is still registered here, so the empty result shows that a missing
  // folder icon is not replaced by it.
  apps_.iconByType.erase("inode/directory");
  EXPECT_EQ(lookup_.folderIconBase64Png(), std::nullopt);
}

}  // namespace
}  // namespace veltrix
