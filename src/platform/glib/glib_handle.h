// One owner for every GLib-style handle of the desktop backends: a GObject reference, a GError, a
// string to g_free, a GVariant, a GBytes, a boxed WebKit or libsecret value. Each handle type names
// the function that lets go of it, so no code path can forget the release or call the wrong one.
// Header-only; included only by the backends that link GLib.
#pragma once

#include <utility>

#include <glib-object.h>

namespace zelk {

// Sole owner of one reference to `T`, released with `Release` (a function taking `T*` or
// `gpointer`). Movable, not copyable. An empty handle releases nothing.
template <typename T, auto Release>
class GlibHandle {
public:
    GlibHandle() = default;
    // Takes over a reference the caller owns (a "transfer full" return value, or a ref it took).
    explicit GlibHandle(T* owned) : pointer_(owned) {}
    ~GlibHandle() { reset(); }

    GlibHandle(GlibHandle&& other) noexcept : pointer_(other.release()) {}
    GlibHandle& operator=(GlibHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    GlibHandle(const GlibHandle&) = delete;
    GlibHandle& operator=(const GlibHandle&) = delete;

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

    // Hands the reference back to the caller, who must release it.
    [[nodiscard]] T* release() { return std::exchange(pointer_, nullptr); }

    void reset(T* owned = nullptr) {
        if (T* old = std::exchange(pointer_, owned)) Release(old);
    }

    // For a call that hands back a new reference through an out-parameter (`GError** error`):
    // whatever was held is released first, and the handle owns what the call leaves there.
    T** out() {
        reset();
        return &pointer_;
    }

private:
    T* pointer_ = nullptr;
};

template <typename T>
using GObjectHandle = GlibHandle<T, g_object_unref>;
using GErrorHandle = GlibHandle<GError, g_error_free>;
using GStringHandle = GlibHandle<gchar, g_free>;
using GBytesHandle = GlibHandle<GBytes, g_bytes_unref>;
using GVariantHandle = GlibHandle<GVariant, g_variant_unref>;
using GHashTableHandle = GlibHandle<GHashTable, g_hash_table_unref>;
using GMainContextHandle = GlibHandle<GMainContext, g_main_context_unref>;
using GMainLoopHandle = GlibHandle<GMainLoop, g_main_loop_unref>;

// A new reference to a GObject the caller only borrows (a signal argument, say), for keeping it.
template <typename T>
GObjectHandle<T> keep_ref(T* borrowed) {
    return GObjectHandle<T>(borrowed != nullptr ? static_cast<T*>(g_object_ref(borrowed)) : nullptr);
}

// Owns a GObject whose first reference is floating (a freshly made GtkWidget or WebKitWebView):
// the floating reference becomes ours.
template <typename T>
GObjectHandle<T> sink_ref(T* floating) {
    return GObjectHandle<T>(floating != nullptr ? static_cast<T*>(g_object_ref_sink(floating)) : nullptr);
}

// The message of an error, or `fallback` when there is no error or it has no message.
inline const char* error_message(const GError* error, const char* fallback) {
    return error != nullptr && error->message != nullptr ? error->message : fallback;
}

}  // namespace zelk
