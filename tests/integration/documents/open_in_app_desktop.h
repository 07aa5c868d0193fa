#pragma once

#include <filesystem>
#include <string>

#include "desktop_fixture.h"
#include "support/test_support.h"

namespace veltrix::test {

// The private desktop of the foundation tests with the applications that
// the roads of the open-in-application endpoint need: plain text opens in
// an application that stays until released, OpenDocument text in one that
// takes web addresses, and "ms-word:" URLs go to a stand-in for Office.
// Each records its arguments in records/<name>.txt.
class OpenInAppDesktopFixture : public DesktopFixture {
 public:
  static constexpr const char* kStayer = "veltrix-fixture-stayer.desktop";
  static constexpr const char* kWebApp = "veltrix-fixture-webapp.desktop";
  static constexpr const char* kOffice = "veltrix-fixture-office.desktop";

  OpenInAppDesktopFixture() {
    const std::string run = (root() / "record.sh").string();
    const std::filesystem::path stay = root() / "stay.sh";
    writeFile(stay, "#!/bin/sh\n"
                    "# stay.sh <arguments...>: records them, then runs until the release file exists.\n\"" +
                        run + "\" stayer \"$@\"\n"
                              "while [ ! -e \"" + release().string() + "\" ]; do sleep 0.05; done\n");
    std::filesystem::permissions(stay, std::filesystem::perms::owner_all);
    add(kStayer, "Stayer", stay.string() + " %f", "text/plain;");
    add(kWebApp, "Web Documents", run + " webapp %u", "application/vnd.oasis.opendocument.text;");
    add(kOffice, "Office Stand-in", run + " office %u", "x-scheme-handler/ms-word;");
    appendTo(applications() / "mimeinfo.cache", std::string("text/plain=") + kStayer +
                                                    ";\napplication/vnd.oasis.opendocument.text=" + kWebApp +
                                                    ";\nx-scheme-handler/ms-word=" + kOffice + ";\n");
    appendTo(root() / "config" / "mimeapps.list", std::string("text/plain=") + kStayer +
                                                      "\napplication/vnd.oasis.opendocument.text=" + kWebApp +
                                                      "\nx-scheme-handler/ms-word=" + kOffice + "\n");
  }

  // Created, it lets the stayer end.
  std::filesystem::path release() const { return root() / "release"; }

 private:
  void add(const std::string& id, const std::string& name, const std::string& exec, const std::string& types) {
    writeFile(applications() / id, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
                                       "\nMimeType=" + types + "\nTerminal=false\n");
  }
  static void appendTo(const std::filesystem::path& file, const std::string& text) {
    writeFile(file, readFile(file) + text);
  }
};

extern OpenInAppDesktopFixture* gOpenDesktop;

}  // namespace veltrix::test
