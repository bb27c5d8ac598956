// The drop target on Windows: tkdnd's one command as load_dnd provides it,
// and drags made in this program through OLE's own DoDragDrop, so that each
// goes the way a drag from Explorer goes: OLE finds the window under the
// pointer and its registered drop target, which runs the bindings.

#include <windows.h>
#include <ole2.h>
#include <shlobj.h>
#include <windowsx.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tk/dnd.h"
#include "tk/interp.h"

namespace {

using Words = std::vector<std::string>;

// A drag source's data: a file list (CF_HDROP) of `paths`, given as UTF-8,
// or, with `files` false, the same text as CF_UNICODETEXT and no file list.
class DraggedData final : public IDataObject {
 public:
  DraggedData(const Words& paths, bool files) : format_(files ? CF_HDROP : CF_UNICODETEXT) {
    DROPFILES header{};
    header.pFiles = sizeof header;
    header.fWide = TRUE;
    if (files) block_.assign(reinterpret_cast<const char*>(&header), sizeof header);
    for (const std::string& path : paths) {
      std::wstring wide(std::size_t(MultiByteToWideChar(CP_UTF8, 0, path.data(), int(path.size()), nullptr, 0)), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, path.data(), int(path.size()), wide.data(), int(wide.size()));
      wide.push_back(L'\0');
      block_.append(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
    }
    block_.append(sizeof(wchar_t), '\0');
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    *out = id == IID_IUnknown || id == IID_IDataObject ? static_cast<IDataObject*>(this) : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  // Lives on the test's stack, longer than the drag that uses it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (QueryGetData(format) != S_OK) return DV_E_FORMATETC;
    const HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, block_.size());
    if (!memory) return E_OUTOFMEMORY;
    std::copy(block_.begin(), block_.end(), static_cast<char*>(GlobalLock(memory)));
    GlobalUnlock(memory);
    *medium = {};
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = memory;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    return format->cfFormat == format_ && (format->tymed & TYMED_HGLOBAL) ? S_OK : DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

 private:
  CLIPFORMAT format_;
  std::string block_;
};

// A drag source that drops at OLE's first check on it, if OLE saw the
// pointer at `point` then, and cancels the drag otherwise, before any drop
// target has seen it. Under Wine the system's pointer can be somewhere else
// for a while after SetCursorPos: a Wine process that reads an X event of
// the pointer's old place late (one of another test's windows, which the
// X pointer was over before the warp) sets the pointer back there.
class DropAtPoint final : public IDropSource {
 public:
  explicit DropAtPoint(POINT point) : point_(point) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    *out = id == IID_IUnknown || id == IID_IDropSource ? static_cast<IDropSource*>(this) : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // OLE takes the drag's point from the message it has just read, the one
  // GetMessagePos tells of, and finds the drop target under it after this.
  HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL, DWORD) override {
    const DWORD at = GetMessagePos();
    missed_ = GET_X_LPARAM(at) != point_.x || GET_Y_LPARAM(at) != point_.y;
    return missed_ ? DRAGDROP_S_CANCEL : DRAGDROP_S_DROP;
  }
  HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD) override { return DRAGDROP_S_USEDEFAULTCURSORS; }

  bool missed() const { return missed_; }

 private:
  POINT point_;
  bool missed_ = false;
};

// A toplevel with a frame in it, and in that the registered drop target
// with a label inside; each of the target's bindings notes its event and
// its words.
class DropTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    tk::load_dnd(interp_);
    tk::load_dnd(interp_);  // a second load must not break the first
    tcl({"wm", "geometry", ".", "300x200+40+40"});
    tcl({"frame", ".outer"});
    tcl({"place", ".outer", "-x", 0, "-y", 0, "-width", 300, "-height", 200});
    tcl({"frame", ".outer.target"});
    tcl({"place", ".outer.target", "-x", 150, "-y", 50, "-width", 100, "-height", 100});
    tcl({"label", ".outer.target.label", "-text", "here"});
    tcl({"place", ".outer.target.label", "-x", 10, "-y", 10});
    tcl({"tkdnd::drop_target", "register", ".outer.target", "DND_Files"});
    tcl({"bind", ".outer.target", "<<DropEnter>>", tk::Obj::list({"note", "enter", "%W", "%A"})});
    tcl({"bind", ".outer.target", "<<DropLeave>>", tk::Obj::list({"note", "leave", "%W", "%A"})});
    tcl({"bind", ".outer.target", "<<Drop>>", tk::Obj::list({"note", "drop", "%W", "%A", "%D"})});
    tk::update(interp_);
  }

  tk::Obj tcl(std::initializer_list<tk::Obj> words) { return tk::call(interp_, words); }

  // Drags `data` to (x, y) in the main window and drops it there; gives
  // the effect the drop target answered.
  DWORD drag(DraggedData& data, long long x, long long y) {
    const POINT point{LONG(x + tcl({"winfo", "rootx", "."}).as_int()), LONG(y + tcl({"winfo", "rooty", "."}).as_int())};
    // Bounded, so that a pointer that never stays where it is put fails
    // the test rather than hanging it.
    for (int attempt = 0; attempt < 20; ++attempt) {
      EXPECT_TRUE(SetCursorPos(point.x, point.y));
      // Mouse messages queued before the move still hold the last drag's point.
      MSG stale;
      while (PeekMessageW(&stale, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
      }
      DropAtPoint source(point);
      DWORD effect = DROPEFFECT_NONE;
      const HRESULT result = DoDragDrop(&data, &source, DROPEFFECT_COPY | DROPEFFECT_MOVE, &effect);
      if (source.missed()) continue;
      EXPECT_EQ(result, DRAGDROP_S_DROP) << std::hex << result;
      tk::update(interp_);  // the drop's list reaches its binding once OLE's call has returned
      return effect;
    }
    ADD_FAILURE() << "the pointer never stayed at " << point.x << "," << point.y;
    return DROPEFFECT_NONE;
  }

  tk::Interp interp_ = tk::Interp::with_tk();
  std::vector<Words> noted_;
  tk::Command note_{interp_, "note", [this](std::span<Tcl_Obj* const> args) {
                      Words words;
                      for (Tcl_Obj* arg : args) words.push_back(tk::Obj(arg).str());
                      noted_.push_back(words);
                      return tk::Obj();
                    }};
};

// One test for every drag, since the tests beside it share the pointer. A
// drag of files onto the label inside the target reaches the target's
// bindings, the names exact; a drag beside the target, or of anything but
// files, is refused: OLE shows the drag source "no", and no binding runs.
TEST_F(DropTarget, DragsReachTheTargetUnderThePointerWithFilesOnly) {
  // Above the windows of the tests that run beside this one, on the same
  // desktop, so that the point dragged over is this window's. Only here:
  // the window of another test of this fixture, put above it, would take
  // its drags.
  tcl({"wm", "attributes", ".", "-topmost", 1});
  tk::update(interp_);
  const Words names = {"C:\\odd dir\\[exit 3].png", "C:\\odd dir\\caf\u00e9 \U0001F600 {x}.jpg",
                       "\\\\server\\share\\$env(HOME);\"q\".tif"};
  DraggedData files(names, true);
  EXPECT_EQ(drag(files, 170, 70), DWORD(DROPEFFECT_COPY));
  ASSERT_EQ(noted_.size(), 2u);
  EXPECT_EQ(noted_[0], (Words{"enter", ".outer.target", "copy"}));
  ASSERT_EQ(noted_[1].size(), 4u);
  EXPECT_EQ(Words(noted_[1].begin(), noted_[1].begin() + 3), (Words{"drop", ".outer.target", "copy"}));
  Words dropped;
  for (const tk::Obj& path : tk::Obj(noted_[1][3]).elements()) dropped.push_back(tk::path_bytes(path));
  EXPECT_EQ(dropped, names);
  EXPECT_FALSE(tk::last_drop_cut(interp_));

  const struct {
    const char* what;
    bool files;
    long long x, y;
  } refused[] = {
      {"files beside the target", true, 60, 100},
      {"text on the target", false, 200, 100},
  };
  for (const auto& c : refused) {
    noted_.clear();
    DraggedData data({"C:\\a.png"}, c.files);
    EXPECT_EQ(drag(data, c.x, c.y), DWORD(DROPEFFECT_NONE)) << c.what;
    EXPECT_EQ(noted_, std::vector<Words>{}) << c.what;
  }
}

TEST_F(DropTarget, RegisteringTakesFileListsAloneAndSaysWhatIsWrong) {
  EXPECT_EQ(tcl({"bind", ".outer.target", "<<DropTargetTypes>>"}).str(), "DND_Files");
  EXPECT_EQ(tcl({"bind", ".outer", "<<DropTargetTypes>>"}).str(), "");
  const struct {
    std::vector<tk::Obj> words;
    std::string says;
  } cases[] = {
      {{"tkdnd::drop_target", "register", ".outer", "DND_Text"},
       "only file lists (DND_Files) can be dropped here, not \"DND_Text\""},
      {{"tkdnd::drop_target", "register", ".outer", "DND_Files DND_Text"},
       "only file lists (DND_Files) can be dropped here, not \"DND_Files DND_Text\""},
      {{"tkdnd::drop_target", "register", ".nowhere", "DND_Files"}, "bad window path name \".nowhere\""},
      {{"tkdnd::drop_target", "register", ".outer"},
       "wrong # args: should be \"tkdnd::drop_target register widget types\""},
  };
  for (const auto& c : cases) {
    try {
      tk::call(interp_, c.words);
      ADD_FAILURE() << "no error, want " << c.says;
    } catch (const tk::Error& e) {
      EXPECT_EQ(e.what(), c.says);
    }
  }
  EXPECT_EQ(tcl({"bind", ".outer", "<<DropTargetTypes>>"}).str(), "");
}

}  // namespace
