// Notifications go through libnotify from one thread of their own, since showing one is a
// round trip to the notification service; clicks come back on the main loop. The question is a
// GTK dialog made on the main loop while the asking thread waits for its answer.
#include "notify.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>

#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include "guarded.hpp"
#include "identity.hpp"
#include "log.hpp"
#include "queue.hpp"
#include "thread.hpp"

namespace tarvex::ui::notify {

namespace {

// Filled once, then only read.
struct ClickSlot {
    std::once_flag once;
    std::function<void()> handler;
    std::atomic<bool> filled{false};
};

ClickSlot& click_slot() {
    static ClickSlot slot;
    return slot;
}

std::atomic<bool> interface_up{false};

// libnotify keeps one connection to the service and is not made for concurrent first use.
std::mutex& service_lock() {
    static std::mutex lock;
    return lock;
}

std::string valid(std::string_view text) {
    if (text.empty()) return {};
    gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(made);
    g_free(made);
    return out;
}

void on_default(NotifyNotification*, char*, gpointer) {
    ClickSlot& slot = click_slot();
    if (slot.filled.load(std::memory_order_acquire) && slot.handler) slot.handler();
}

// The reference that keeps a clickable notification's action alive until the service closes it.
void on_closed(NotifyNotification* notification, gpointer) { g_object_unref(notification); }

// Whether the service reads markup in bodies: one that does not would show the escapes.
bool reads_markup() {
    bool markup = false;
    GList* caps = notify_get_server_caps();
    for (GList* at = caps; at != nullptr; at = at->next)
        if (g_strcmp0(static_cast<const char*>(at->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

void show_now(const std::string& title, const std::string& body) {
    std::lock_guard lock(service_lock());
    if (!notify_is_initted() && !notify_init("Corvale")) {
        log::warn(targets::notify, "could not show a notification: {}", "the notification service cannot be reached");
        return;
    }
    const std::string text = reads_markup() ? escape(valid(body)) : valid(body);
    NotifyNotification* notification =
        notify_notification_new(valid(title).c_str(), text.c_str(), std::string(app_id).c_str());
    // The desktop groups the app's notifications under its launcher entry and its settings.
    notify_notification_set_hint_string(notification, "desktop-entry", std::string(app_id).c_str());
    const bool clickable = click_slot().filled.load(std::memory_order_acquire);
    if (clickable) {
        notify_notification_add_action(notification, "default", "Corvale", caught<targets::notify, "a notification click", on_default>, nullptr, nullptr);
        g_signal_connect(g_object_ref(notification), "closed", G_CALLBACK((caught<targets::notify, "a notification's close", on_closed>)), nullptr);
    }
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
        log::warn(targets::notify, "could not show a notification: {}", error != nullptr ? error->message : "");
        g_clear_error(&error);
        if (clickable) g_object_unref(notification);  // it will never be closed
    }
    g_object_unref(notification);
}

struct Note {
    std::string title;
    std::string body;
};

// Notifications wait here for the one thread that shows them. A sender of notifications faster
// than the service takes them loses the excess, never more threads or memory.
constexpr std::size_t waiting_notes = 8;

struct Postbox {
    std::mutex lock;  // for starting the thread
    queue::Sender<Note> notes;
    std::atomic<bool> dropping{false};  // a burst is being dropped; it was said once
};

// Lives as long as the process, like its thread: never destroyed under a thread that uses it.
Postbox& postbox() {
    static Postbox* box = new Postbox;
    return *box;
}

void show_each(queue::Receiver<Note> notes) {
    Postbox& box = postbox();
    while (std::optional<Note> note = notes.receive()) {
        show_now(note->title, note->body);
        if (notes.size() == 0) box.dropping.store(false, std::memory_order_relaxed);
    }
}

// The queue to the showing thread, started on first use; none when no thread can be started.
const queue::Sender<Note>* notes() {
    Postbox& box = postbox();
    std::lock_guard guard(box.lock);
    if (!box.notes.closed()) return &box.notes;
    auto [sender, receiver] = queue::make<Note>(waiting_notes);
    if (auto started = spawn_detached("tarvex-notify", [receiver = std::move(receiver)]() mutable { show_each(std::move(receiver)); });
        !started) {
        log::warn(targets::notify, "could not show a notification: {}", started.error().text());
        return nullptr;
    }
    box.notes = std::move(sender);
    return &box.notes;
}

struct Question {
    std::string title;
    std::string message;
    std::string yes;
    std::string no;
    std::promise<bool> answer;
    bool answered = false;

    void give(bool yes_chosen) {
        if (answered) return;
        answered = true;
        answer.set_value(yes_chosen);
    }
    // A dialog that goes without an answer counts as "no" rather than leaving the asker waiting.
    ~Question() { give(false); }
};

using Shared = std::shared_ptr<Question>;

void drop_shared(gpointer data, GClosure*) { delete static_cast<Shared*>(data); }

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    (*static_cast<Shared*>(data))->give(response == GTK_RESPONSE_YES);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean open_dialog(gpointer data) {
    const Shared& question = *static_cast<Shared*>(data);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                               question->message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), question->title.c_str());
    // The no button first and the yes button last and default, as the desktop places them.
    GtkWidget* no = gtk_dialog_add_button(GTK_DIALOG(dialog), question->no.c_str(), GTK_RESPONSE_NO);
    GtkWidget* yes = gtk_dialog_add_button(GTK_DIALOG(dialog), question->yes.c_str(), GTK_RESPONSE_YES);
    gtk_button_set_use_underline(GTK_BUTTON(no), FALSE);
    gtk_button_set_use_underline(GTK_BUTTON(yes), FALSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    g_signal_connect_data(dialog, "response", G_CALLBACK((caught<targets::notify, "the question's answer", on_response>)), new Shared(question), drop_shared,
                          GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
    return G_SOURCE_REMOVE;
}

void drop_invoked(gpointer data) { delete static_cast<Shared*>(data); }

}  // namespace

std::string escape(std::string_view body) {
    if (body.empty()) return {};
    gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

void setup(std::function<void()> on_click) {
    ClickSlot& slot = click_slot();
    std::call_once(slot.once, [&] {
        slot.handler = std::move(on_click);
        slot.filled.store(true, std::memory_order_release);
    });
    // libnotify is set up by the first notification, on its own thread: taking the service's
    // lock here could hold the main loop behind a notification that waits for the service.
    interface_up.store(true, std::memory_order_release);
}

void show(std::string_view title, std::string_view body) {
    const queue::Sender<Note>* to = notes();
    if (to == nullptr) return;
    if (to->try_send(Note{std::string(title), std::string(body)}) != queue::Sent::Full) return;
    if (!postbox().dropping.exchange(true, std::memory_order_relaxed))
        log::warn(targets::notify, "notifications come faster than they can be shown: some are dropped");
}

Result<bool> ask(std::string_view title, std::string_view message, std::string_view yes, std::string_view no) {
    if (!interface_up.load(std::memory_order_acquire)) return Error("there is no interface to ask with");
    if (g_main_context_is_owner(g_main_context_default()))
        return Error("a question cannot wait on the interface's own thread");
    auto question = std::make_shared<Question>();
    question->title = valid(title);
    question->message = valid(message);
    question->yes = valid(yes);
    question->no = valid(no);
    std::future<bool> answer = question->answer.get_future();
    // A source of the main context, never run here: invoking could run it on this thread.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, caught<targets::notify, "the question's dialog", open_dialog>, new Shared(std::move(question)), drop_invoked);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    return answer.get();
}

}  // namespace tarvex::ui::notify
