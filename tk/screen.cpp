#include "tk/screen.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <tcl.h>
#include <tk.h>

#include <charconv>
#include <memory>
#include <type_traits>

#include "tk/interp.h"

namespace tk {

namespace {

// Half and five times 96: the range of DPI that a window can sensibly be
// scaled to.
constexpr double kLeastDpi = 48;
constexpr double kMostDpi = 480;

struct DatabaseDeleter {
  void operator()(XrmDatabase db) const noexcept { XrmDestroyDatabase(db); }
};
using Database = std::unique_ptr<std::remove_pointer_t<XrmDatabase>, DatabaseDeleter>;

// Xft.dpi as Xft itself looks it up, so that "*dpi" and "Xft*dpi" lines
// count as they do for every other program on the desktop.
std::optional<double> xft_dpi(Display* display) {
  const char* resources = XResourceManagerString(display);
  if (resources == nullptr) return std::nullopt;
  XrmInitialize();
  const Database db(XrmGetStringDatabase(resources));
  if (!db) return std::nullopt;
  char* type = nullptr;
  XrmValue value{};
  if (!XrmGetResource(db.get(), "Xft.dpi", "Xft.Dpi", &type, &value) || value.addr == nullptr) {
    return std::nullopt;
  }
  // The value's size counts its terminating NUL.
  std::string_view text(value.addr, value.size);
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return dpi_from_resource(text);
}

}  // namespace

std::optional<double> dpi_from_resource(std::string_view value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  double dpi = 0;
  const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), dpi);
  if (err != std::errc() || end != value.data() + value.size()) return std::nullopt;
  // Written so that NaN fails too.
  if (!(dpi >= kLeastDpi && dpi <= kMostDpi)) return std::nullopt;
  return dpi;
}

double desktop_dpi(Tcl_Interp* interp) {
  const Tk_Window main = Tk_MainWindow(interp);
  if (main == nullptr) throw Error("desktop_dpi: Tk has no main window");
  if (const std::optional<double> dpi = xft_dpi(Tk_Display(main))) return *dpi;
  double dpi = 0;
  if (Tcl_GetDoubleFromObj(interp, call(interp, {"winfo", "fpixels", ".", "1i"}).get(), &dpi) != TCL_OK) {
    throw Error(Obj(Tcl_GetObjResult(interp)).str());
  }
  // A screen that states no size, or a wrong one (some projectors say 0 mm),
  // gives a DPI that nothing can be laid out at; 96 stands in for it.
  return dpi >= kLeastDpi && dpi <= kMostDpi ? dpi : 96;
}

// Xft.dpi is read once, as every Xft program reads it, and the X server
// tells no client when it changes: there is nothing to watch.
void watch_dpi_changes(Tcl_Interp*) {}

}  // namespace tk
