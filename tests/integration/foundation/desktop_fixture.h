#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace veltrix::test {

// A private desktop for GIO: fixture applications and default choices in
// fresh XDG data and config folders, with the system's MIME database and
// icon themes linked in and no other application visible.
//
// Every fixture application runs one script that records its arguments in
// records/<name>.txt and exits. install() sets the XDG variables; call it
// before anything uses GIO (or GTK) in the process.
class DesktopFixture {
 public:
  static constexpr const char* kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  // Default for docx; its Exec passes a path (%f), its icon is an image file.
  static constexpr const char* kWriter = "veltrix-fixture-writer.desktop";
  // Listed for docx; its Exec passes a URI (%u), its icon a theme name.
  static constexpr const char* kEditor = "veltrix-fixture-editor.desktop";
  // Listed for docx; its icon is in no theme.
  static constexpr const char* kViewer = "veltrix-fixture-viewer.desktop";
  // Listed only for PNG images.
  static constexpr const char* kImages = "veltrix-fixture-images.desktop";
  // Default for folders.
  static constexpr const char* kFiles = "veltrix-fixture-files.desktop";

  DesktopFixture();
  void install() const;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path applications() const { return root() / "data" / "applications"; }
  std::filesystem::path documents() const { return root() / "documents"; }
  // The file where the application `name` ("writer", "editor", ...) records its
  // arguments, one a line.
  std::filesystem::path record(const std::string& name) const { return root() / "records" / (name + ".txt"); }
  // The soft open-file limit the application `name` was started with, as
  // `ulimit -n` prints it.
  std::filesystem::path limitRecord(const std::string& name) const { return root() / "records" / (name + ".limit"); }
  // Where the writer's icon image goes (a PNG; the GUI test writes it).
  std::filesystem::path writerIcon() const { return root() / "writer-icon.png"; }

 private:
  ScopedTempDir dir_;
};

}  // namespace veltrix::test
