// Modal dialogs of the GTK backend. Private to the GTK backend.
#pragma once

#include <functional>

#include "platform/dialogs.h"

typedef struct _GtkWindow GtkWindow;

namespace zelk {

class GtkDialogs final : public Dialogs {
public:
    // `parent` answers the window a dialog sits on (none: the dialog stands alone).
    explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

    bool run_prompt(const TwoButtonPrompt& prompt) override;
    void run_alert(const std::string& message, const std::string& informative) override;
    Result<std::optional<std::vector<std::string>>> run_open_panel(const OpenPanelOptions& options) override;

private:
    std::function<GtkWindow*()> parent_;
};

}  // namespace zelk
