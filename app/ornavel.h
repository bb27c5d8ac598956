#pragma once
// OrnavelApp: the one application object. It owns every widget of the
// window and every value of the run, and its member operations are the
// sections' builders, the event handlers, the batch run and the resize job.
//
// Where the members are defined:
//   app/ornavel.cpp    constructor, _set_scale, _change_dpi, _build_ui, _build_header, the fonts,
//                      log_lines
//   app/settings.cpp   _build_settings, _toggle_warn, _place_warning
//   app/dropzone.cpp   _build_dropzone, _on_drop, _on_drag_enter, _on_drag_leave, _reset_dropzone
//   app/log.cpp        _build_log, _build_statusbar, _log_msg
//   app/batch.cpp      _process_files
//   app/job.cpp        _resize
//
// One OrnavelApp per interpreter: its widgets, variables and commands have
// fixed names. Everything here runs on the thread of Tk's event loop; the batch
// runs only its jobs' image work on the shared pool of worker threads.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "resize/rules.h"
#include "resize/scheduler.h"
#include "tk/interp.h"
#include "tk/widget.h"

namespace ornavel {

// The palette, as Tk colour strings.
inline constexpr std::string_view BG = "#0f0f1a";       // window and outer frames
inline constexpr std::string_view PANEL = "#1a1a2e";    // settings panel, idle drop zone
inline constexpr std::string_view ACCENT = "#E51463";   // header, focus ring, arrow, hover border, errors, counter
inline constexpr std::string_view TEXT = "#ffffff";     // primary text
inline constexpr std::string_view SUBTEXT = "#ffffff";  // secondary text; same value, another role
inline constexpr std::string_view SUCCESS = "#27ae60";  // lines of written files
inline constexpr std::string_view LOG_BG = "#111120";   // log area
inline constexpr std::string_view BORDER = "#2a2a45";   // thin rings and the idle drop-zone border

// The two font families of the window: "Segoe UI" for all interface text
// and "Consolas" for the log where they are installed, else their closest
// open counterparts, Open Sans (close to Segoe UI in shape and metrics)
// and Inconsolata. Where neither is installed "Segoe UI" or "Consolas" stays,
// and Tk substitutes its default for it.
struct FontFamilies {
  std::string ui;
  std::string mono;
  bool operator==(const FontFamilies&) const = default;
};

// Picks the families from the ones installed, as "font families" lists them.
// Family names are compared without regard to case, as fontconfig does.
FontFamilies pick_font_families(const std::vector<std::string>& installed);

class OrnavelApp {
 public:
  // The extensions a dropped file must have (compared in lower case), ".bmp"
  // to ".webp".
  static constexpr std::array SUPPORTED = kSupportedExtensions;

  // Builds the whole window on `root`, the main window "." of an interpreter
  // with Tk and tkdnd loaded. Throws tk::Error when Tk refuses a command.
  explicit OrnavelApp(tk::Widget root);
  OrnavelApp(const OrnavelApp&) = delete;
  OrnavelApp& operator=(const OrnavelApp&) = delete;

  // Sets the window's scale for `dpi`, and with it `tk scaling`, the
  // minimum size and the icon. Every other size follows _scale when the
  // sections are built.
  void _set_scale(double dpi);
  // The window laid out again at `dpi`, the main window's DPI that has just
  // changed (tk::kDpiChanged): the sections are built anew at its scale,
  // and what the user has, the settings, the log's lines, the counter, the
  // status line and the keyboard focus, stays as it was.
  void _change_dpi(double dpi);

  // Section builders, in the order _build_ui calls them. They make only
  // widgets: the variables and commands they show and call are the
  // constructor's, made once for the run.
  void _build_ui();
  void _build_header();
  void _build_settings();
  void _build_dropzone();
  void _build_log();
  void _build_statusbar();

  // Handlers. They are public so that tests can drive them the way Tk and
  // tkdnd do. The drop handler lets no exception escape: whatever goes wrong
  // in a drop ends up in the log.
  void _toggle_warn();
  // `data` is the drop event's dropped data: the file list as a Tcl list.
  void _on_drop(const tk::Obj& data);
  void _on_drag_enter();
  void _on_drag_leave();
  void _reset_dropzone();

  // Shows the overwrite warning where it reads whole: at the end of the row
  // when the row has room for it, as at the window's initial size, and on a
  // line of its own under the row when the window is too narrow for that.
  // Runs whenever the warning is shown and whenever the panel changes size.
  void _place_warning();

  // A size in pixels of the window as laid out for a 96 DPI screen, scaled
  // to the window's DPI and rounded: at 96 DPI it is `pixels` itself. The
  // section builders give every size in pixels through it; font sizes are
  // in points and follow the DPI through `tk scaling`.
  int _px(int pixels) const;

  // The fonts of the window, in the families chosen at start-up: interface
  // text and the log's.
  tk::Obj _ui_font(int size, bool bold = false) const;
  tk::Obj _log_font(int size) const;

  // Appends one line to the activity log with the tag "ok", "err" or "skip".
  void _log_msg(std::string_view text, std::string_view tag = "skip");

  // The batch run over the paths of one drop, and the resize job of one
  // file: it waits for the job the drop started for the path (or starts
  // one of its own when called by itself) and gives its log line, and for
  // a written file the counter and the status line.
  void _process_files(const std::vector<std::string>& files);
  void _resize(const std::string& filepath, std::int64_t target_w);

  // The activity log as it stands: each line's text and the tag it carries
  // ("" for none). For tests, and for anyone who wants to read the log.
  struct LogLine {
    std::string text;
    std::string tag;
    bool operator==(const LogLine&) const = default;
  };
  std::vector<LogLine> log_lines() const;

  tk::Widget root;
  // The window's DPI over 96: the desktop's at start-up, and then that of
  // each monitor the window is moved to.
  double _scale = 1;
  FontFamilies _fonts;
  int _processed = 0;
  // The jobs of the drop being run, in drop order, each taken by its _resize.
  std::deque<JobHandle> _jobs;
  tk::Var _width_var;
  tk::Var _suffix_var;
  tk::Var _status_var;
  tk::Var _counter_var;
  tk::Widget _overwrite_lbl;
  tk::Widget _drop_frame;
  tk::Widget _arrow_lbl;
  tk::Widget _drop_lbl;
  tk::Widget _log;

 private:
  // The Tcl commands and the trace that lead back into this object; they go
  // with it.
  tk::Trace suffix_trace_;
  tk::Command fit_cmd_;
  tk::Command drop_cmd_;
  tk::Command enter_cmd_;
  tk::Command leave_cmd_;
  tk::Command dpi_cmd_;
};

}  // namespace ornavel
