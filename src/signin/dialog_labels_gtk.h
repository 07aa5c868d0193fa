#pragma once

#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace veltrix {

// The fields of a dialog, each on a row behind its label: the label's text
// (with "_" before the letter that Alt reaches the field with) names the
// field to screen readers, and a click on it or its letter focuses the
// field. Answers the grid that holds them. Main thread.
GtkWidget* labelledEntries(const std::vector<std::pair<std::string, GtkWidget*>>& fields);

// The dialog's accessible description: the words of its `message` label,
// which a screen reader reads with the dialog's title.
void describeDialog(GtkWidget* dialog, GtkWidget* message);

}  // namespace veltrix
