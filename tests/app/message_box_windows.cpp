// Tk's error box on Windows: the system's message box, a native dialog
// that MessageBoxW runs in a modal loop of its own on Tk's thread. Tk lets
// Tcl's events be served inside that loop, so the timer of
// answering_message_boxes comes here while the box waits for its button.

#include <windows.h>
// <windows.h> names MessageBoxW so; in this file the name is the struct's.
#undef MessageBox

#include <string>

#include "imaging/win32.h"
#include "tests/app/window.h"

namespace ornavel::testing {
namespace {

std::string text_of(HWND window) {
  std::wstring text(std::size_t(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(std::size_t(GetWindowTextW(window, text.data(), int(text.size()))));
  return imaging::win32::narrow(text);
}

std::wstring class_of(HWND window) {
  wchar_t name[32] = {};
  GetClassNameW(window, name, 32);
  return name;
}

// The system icon that `icon` is, by the name Tk gives its own image of
// it, or "" for none or another.
std::string icon_name(HICON icon) {
  const struct {
    LPCTSTR id;
    const char* name;
  } icons[] = {{IDI_ERROR, "error"}, {IDI_INFORMATION, "information"}, {IDI_QUESTION, "question"}, {IDI_WARNING, "warning"}};
  // The system's icons are shared: every load gives the one handle.
  for (const auto& known : icons) {
    if (icon && LoadIcon(nullptr, known.id) == icon) return known.name;
  }
  return "";
}

}  // namespace

std::optional<MessageBox> answer_system_message_box() {
  HWND box = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND window, LPARAM found) -> BOOL {
        if (class_of(window) != L"#32770" || !IsWindowVisible(window)) return TRUE;
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&box));
  const HWND ok = box ? GetDlgItem(box, IDOK) : nullptr;
  // Shown, but not yet ready for its button.
  if (!ok || !IsWindowVisible(ok)) return std::nullopt;

  // The message is the static of id 0xFFFF; the icon, if any, a static
  // of the SS_ICON kind; the buttons of the box's type are the ones shown.
  MessageBox seen{text_of(box), text_of(GetDlgItem(box, 0xFFFF)), "", {}};
  EnumChildWindows(
      box,
      [](HWND child, LPARAM out) -> BOOL {
        auto& seen = *reinterpret_cast<MessageBox*>(out);
        const std::wstring kind = class_of(child);
        if (kind == L"Static" && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
          seen.icon = icon_name(reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0)));
        } else if (kind == L"Button" && IsWindowVisible(child)) {
          seen.buttons.push_back(text_of(child));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&seen));
  // What the OK button sends its dialog when it is pressed.
  SendMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
  return seen;
}

}  // namespace ornavel::testing
