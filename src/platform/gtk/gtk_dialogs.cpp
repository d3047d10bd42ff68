#include "platform/gtk/gtk_dialogs.h"

#include <gtk/gtk.h>

#include "platform/glib/glib_handle.h"
#include "platform/gtk/gtk_held_keys.h"

namespace zelk {

namespace {

enum : int { RESPONSE_ACCEPT = 1, RESPONSE_DENY = 2 };

// A button title shown as it stands: an underscore in it is a character, not a mnemonic, so no
// title gives a button a keyboard shortcut.
GtkWidget* add_plain_button(GtkDialog* dialog, const std::string& title, int response) {
    GtkWidget* button = gtk_button_new_with_label(title.c_str());
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    gtk_widget_set_can_default(button, TRUE);
    gtk_dialog_add_action_widget(dialog, button, response);
    gtk_widget_show(button);
    return button;
}

GtkWidget* message_dialog(GtkWindow* parent, GtkMessageType type, const std::string& message,
                          const std::string& informative) {
    // "%s" keeps a percent sign in the texts from being read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type, GTK_BUTTONS_NONE, "%s", message.c_str());
    if (!informative.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
    }
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    return dialog;
}

}  // namespace

bool GtkDialogs::run_prompt(const TwoButtonPrompt& prompt) {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    // The application comes to the front before it asks.
    if (parent != nullptr) gtk_window_present(parent);
    GtkWidget* dialog = message_dialog(parent, GTK_MESSAGE_QUESTION, prompt.message, prompt.informative);
    GtkWidget* deny = add_plain_button(GTK_DIALOG(dialog), prompt.deny_title, RESPONSE_DENY);
    GtkWidget* accept = add_plain_button(GTK_DIALOG(dialog), prompt.accept_title, RESPONSE_ACCEPT);
    // Return presses the default button. Escape closes the dialog, which answers "deny" either way.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), prompt.deny_is_default ? RESPONSE_DENY : RESPONSE_ACCEPT);
    gtk_widget_grab_focus(prompt.deny_is_default ? deny : accept);
    // Only a key pressed while the dialog is up answers it.
    ignore_keys_held_before(dialog);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == RESPONSE_ACCEPT;
}

void GtkDialogs::run_alert(const std::string& message, const std::string& informative) {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    if (parent != nullptr) gtk_window_present(parent);
    GtkWidget* dialog = message_dialog(parent, GTK_MESSAGE_WARNING, message, informative);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    ignore_keys_held_before(dialog);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

Result<std::optional<std::vector<std::string>>> GtkDialogs::run_open_panel(const OpenPanelOptions& options) {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    // GTK's chooser picks either files or folders. Files win when both are allowed, since the
    // page's file inputs ask for files.
    const GtkFileChooserAction action = options.can_choose_files || !options.can_choose_directories
                                            ? GTK_FILE_CHOOSER_ACTION_OPEN
                                            : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    const std::string accept = options.accept_title.empty() ? "_Open" : options.accept_title;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.empty() ? nullptr : options.title.c_str(), parent,
                                                    action, "_Cancel", GTK_RESPONSE_CANCEL, nullptr, nullptr);
    if (options.accept_title.empty()) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), accept.c_str(), GTK_RESPONSE_ACCEPT);
    } else {
        add_plain_button(GTK_DIALOG(dialog), accept, GTK_RESPONSE_ACCEPT);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.allows_multiple_selection ? TRUE : FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (options.initial_folder) gtk_file_chooser_set_current_folder(chooser, options.initial_folder->c_str());
    if (!options.message.empty()) {
        GtkWidget* label = gtk_label_new(options.message.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_widget_show(label);
        gtk_file_chooser_set_extra_widget(chooser, label);
    }
    // The poll closes the chooser as cancelled once the caller no longer wants an answer.
    struct Poll {
        GtkDialog* dialog;
        const std::function<bool()>* keep_open;
    } poll{GTK_DIALOG(dialog), &options.keep_open};
    guint poll_source = 0;
    if (options.keep_open) {
        poll_source = g_timeout_add(
            static_cast<guint>(options.keep_open_interval.count()),
            +[](gpointer data) -> gboolean {
                auto* p = static_cast<Poll*>(data);
                if (!(*p->keep_open)()) gtk_dialog_response(p->dialog, GTK_RESPONSE_CANCEL);
                return G_SOURCE_CONTINUE;
            },
            &poll);
    }
    ignore_keys_held_before(dialog);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (poll_source != 0) g_source_remove(poll_source);
    std::optional<std::vector<std::string>> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> paths;
        // The list and each name in it are ours.
        GlibHandle<GSList, g_slist_free> files(gtk_file_chooser_get_filenames(chooser));
        for (GSList* item = files.get(); item != nullptr; item = item->next) {
            GStringHandle name(static_cast<gchar*>(item->data));
            paths.emplace_back(name.get());
        }
        chosen = std::move(paths);
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

}  // namespace zelk
