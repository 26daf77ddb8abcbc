// The CLIPBOARD selection through GTK. A file list is offered the way file managers offer a copy:
// text/uri-list plus x-special/gnome-copied-files ("copy", then one URI a line), and, for a
// picture, every image target GTK knows how to write.

#include <gtk/gtk.h>

#include "platform/clipboard.hpp"
#include "platform/linux/desktop/main_thread_call.hpp"
#include "platform/linux/desktop/pixbuf_pixels.hpp"

namespace vantorile::platform {

namespace {

// The number registered with each target comes back as `info` in offer_get, which picks the format
// by it. All image targets share the one number Image.
enum Target : guint { UriList = 1, GnomeCopied, Image };

// What the clipboard currently offers. It is allocated by set_files and must outlive that call,
// since GTK asks for the data later; the picture reference is owned here and dropped with the
// offer.
struct Offer {
  std::vector<std::string> uris;
  GdkPixbuf* picture = nullptr;
  ~Offer() {
    if (picture != nullptr) g_object_unref(picture);
  }
};

// Answers with the same type that was asked for; 8 says the data is a run of single bytes.
void put(GtkSelectionData* sel, const std::string& body) {
  gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8, reinterpret_cast<const guchar*>(body.data()),
                         static_cast<gint>(body.size()));
}

// GTK calls this when someone requests the contents, so the body is built anew for each request
// and only in the wanted format.
void offer_get(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
  const auto* offer = static_cast<const Offer*>(data);
  if (info == UriList) {
    std::string body;
    // In text/uri-list each line ends with CRLF, the last one too.
    for (const auto& u : offer->uris) body += u + "\r\n";
    put(sel, body);
  } else if (info == GnomeCopied) {
    std::string body = "copy";
    for (const auto& u : offer->uris) body += "\n" + u;
    put(sel, body);
  } else if (info == Image && offer->picture != nullptr) {
    // GTK encodes the pixbuf into whichever image type the request names.
    gtk_selection_data_set_pixbuf(sel, offer->picture);
  }
}

// GTK calls this once the offer is replaced or cleared; it is the normal end of an Offer's life.
void offer_clear(GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }

GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Each method moves to the main thread and checks for a display before it touches the clipboard.
// Reading tells two cases apart: an error when there is no display, and an empty optional when the
// clipboard holds nothing of the wanted kind.
class GtkClipboardImpl : public Clipboard {
 public:
  std::expected<void, std::string> set_files(std::vector<std::string> uris,
                                             std::optional<RgbaPicture> picture) override {
    // Capturing by reference is sound because on_main_thread returns only after the call has
    // finished.
    return on_main_thread([&]() -> std::expected<void, std::string> {
      if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("no display"));
      // If the pixbuf cannot be made, the pointer is null and the files are offered without a
      // picture.
      auto* offer = new Offer{std::move(uris), picture ? pixbuf_of(*picture) : nullptr};
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add(list, gdk_atom_intern_static_string("text/uri-list"), 0, UriList);
      gtk_target_list_add(list, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0, GnomeCopied);
      // TRUE limits the list to formats GTK can write, which it must do to answer a request.
      if (offer->picture != nullptr) gtk_target_list_add_image_targets(list, Image, TRUE);
      gint n = 0;
      GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &n);
      // On success GTK holds the offer and frees it through offer_clear. On failure it never calls
      // offer_clear, so the offer is deleted by hand below.
      const gboolean owned =
          gtk_clipboard_set_with_data(board(), entries, static_cast<guint>(n), offer_get, offer_clear, offer);
      gtk_target_table_free(entries, n);
      gtk_target_list_unref(list);
      if (!owned) {
        delete offer;
        return std::unexpected(std::string("the clipboard could not be owned"));
      }
      // Null targets let a clipboard manager store every format, so the copy can outlast this
      // process.
      gtk_clipboard_set_can_store(board(), nullptr, 0);
      return {};
    });
  }

  std::expected<std::optional<std::vector<std::string>>, std::string> file_uris() override {
    return on_main_thread([]() -> std::expected<std::optional<std::vector<std::string>>, std::string> {
      if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("no display"));
      GtkSelectionData* sel = gtk_clipboard_wait_for_contents(board(), gdk_atom_intern_static_string("text/uri-list"));
      if (sel == nullptr) return std::optional<std::vector<std::string>>();
      const gint length = gtk_selection_data_get_length(sel);
      std::optional<std::vector<std::string>> out;
      // A negative length means the data was not delivered and leaves the result empty; a length
      // of zero is a real list without entries.
      if (length >= 0) {
        const auto* data = reinterpret_cast<const char*>(gtk_selection_data_get_data(sel));
        out = parse_uri_list(std::string_view(data, static_cast<std::size_t>(length)));
      }
      // The entries are strings of their own by now, so the views into this buffer are no longer
      // needed.
      gtk_selection_data_free(sel);
      return out;
    });
  }

  std::expected<void, std::string> set_text(std::string text) override {
    return on_main_thread([&]() -> std::expected<void, std::string> {
      if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("no display"));
      // The length is passed in bytes, so the text is not measured up to its first null byte.
      gtk_clipboard_set_text(board(), text.data(), static_cast<gint>(text.size()));
      gtk_clipboard_set_can_store(board(), nullptr, 0);
      return {};
    });
  }

  std::expected<std::optional<std::string>, std::string> text() override {
    return on_main_thread([]() -> std::expected<std::optional<std::string>, std::string> {
      if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("no display"));
      gchar* t = gtk_clipboard_wait_for_text(board());
      if (t == nullptr) return std::optional<std::string>();
      std::string out(t);
      g_free(t);
      return out;
    });
  }

  std::expected<std::optional<RgbaPicture>, std::string> picture() override {
    return on_main_thread([]() -> std::expected<std::optional<RgbaPicture>, std::string> {
      if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("no display"));
      GdkPixbuf* p = gtk_clipboard_wait_for_image(board());
      if (p == nullptr) return std::optional<RgbaPicture>();
      // The pixels are copied out first, then our reference to the pixbuf is dropped.
      RgbaPicture out = rgba_of(p);
      g_object_unref(p);
      return out;
    });
  }
};

}  // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard() { return std::make_shared<GtkClipboardImpl>(); }

}  // namespace vantorile::platform
