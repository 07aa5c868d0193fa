#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "downloads/downloads_indicator.h"
#include "foundation/localization.h"

typedef struct _GtkWidget GtkWidget;

namespace veltrix {

// The downloads of one window as a small stack of rows in its lower right
// corner, laid over the page (the window puts widget() into an overlay): the
// name, a progress bar and "Cancel" while a download runs; "Show in folder"
// once saved; the reason when it ended without a file. Each row that has
// ended has a close button. Hidden while it has no rows.
//
// Main thread only. The widget is the indicator's; the window holds a
// reference while it shows it. Once the window has destroyed it, the calls
// of downloads that still run do nothing.
class GtkDownloadsIndicator : public DownloadsIndicator {
 public:
  explicit GtkDownloadsIndicator(Localization texts);
  ~GtkDownloadsIndicator() override;
  GtkDownloadsIndicator(const GtkDownloadsIndicator&) = delete;
  GtkDownloadsIndicator& operator=(const GtkDownloadsIndicator&) = delete;

  GtkWidget* widget() const { return box_; }

  int add(const std::string& name, std::function<void()> cancel) override;
  void progress(int id, double fraction, std::uint64_t bytes) override;
  void saved(int id, const std::string& name, std::function<void()> showInFolder) override;
  void ended(int id, const std::string& text) override;

  // The row's text and the label of its action button, for tests and the
  // accessibility tree alike; empty when there is no such row.
  std::string rowText(int id) const;
  GtkWidget* actionButton(int id) const;

 private:
  struct Row {
    GtkWidget* frame = nullptr;
    GtkWidget* label = nullptr;
    GtkWidget* bar = nullptr;
    GtkWidget* action = nullptr;
    GtkWidget* close = nullptr;
    std::function<void()> act;
  };
  struct Signals;

  void remove(int id);
  void addClose(int id, Row& row);

  Localization texts_;
  GtkWidget* box_ = nullptr;
  std::map<int, Row> rows_;
  int next_ = 1;
  bool destroyed_ = false;
};

}  // namespace veltrix
