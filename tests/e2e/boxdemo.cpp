// A small program on the screen library for the screen tests: boxes, all characters and colours,
// nested windows, and a status line that tells the last key or click. Keys:
//   w  open one more window          x  close the last window
//   d  write video memory to $BOXDEMO_DUMP (80 x rows cells, char and attribute; then the
//      cursor's 0-based column and row)
//   c  next cursor shape             r  run-time error 204            q  quit (Halt 0)
//   e  run $BOXDEMO_CHILD with the command tail $BOXDEMO_TAIL (the terminal is handed over)
// Every other key or click is only reported: "#n key 97", "#n key 0+59", "#n click 1,1".
#include <fstream>
#include <string>

#include "machine/exec.h"
#include "machine/keyboard.h"
#include "machine/mouse.h"
#include "machine/session.h"
#include "machine/system.h"
#include "machine/video.h"
#include "screen/mouse.h"
#include "screen/screen.h"
#include "screen/windows.h"

namespace {

using namespace keldar;

bool clicked = false;
int events = 0;
int windows = 0;
int cursor_mode = 0;

void AcceptEveryClick() {
    clicked = true;
    ClickAccepted = true;
}

void Status(const std::string& text) {
    std::string line = "#" + std::to_string(++events) + " " + text + "  mouse calls " +
                       std::to_string(machine::MouseCallCount());
    WriteAt(1, machine::ScreenRows(), 0x70, PadRight(line, 80));
    PlaceCursor(static_cast<int>(line.size()) + 2, machine::ScreenRows());
}

void DrawBackground() {
    ClearRect(1, 1, 80, machine::ScreenRows(), 7, 1);
    WriteAt(30, 1, 0x1F, "BOXDEMO screen library");
    // Every character, each in another attribute (so every colour and blink shows).
    for (int i = 0; i < 256; ++i) {
        char c = static_cast<char>(i);
        WriteAt(1 + (i % 64), 3 + i / 64, static_cast<std::uint8_t>(i), std::string_view(&c, 1));
    }
    for (int i = 0; i < 256; ++i) {
        char c = static_cast<char>('A' + i % 26);
        WriteAt(1 + (i % 64), 7 + i / 64, static_cast<std::uint8_t>(255 - i), std::string_view(&c, 1));
    }
    DrawBox(66, 3, 79, 7, 14, 4, 1);
    DrawBox(66, 8, 79, 11, 15, 2, 2);
    DrawFrame(2, 13, 40, 20, 11, 1, 1);
    WriteAt(4, 15, 0x1E, "Frames, boxes and windows");
}

void Dump() {
    const char* path = std::getenv("BOXDEMO_DUMP");
    if (!path) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(machine::VideoMemory()), 160L * machine::ScreenRows());
    const char cursor[2] = {static_cast<char>(machine::Cursor().column), static_cast<char>(machine::Cursor().row)};
    out.write(cursor, 2);
}

}  // namespace

int main(int argc, char** argv) {
    machine::StartMachine(argc, argv);
    InitScreen();
    InitWindows();
    InitMouse();
    MouseEnabled = true;
    ClickHandler = AcceptEveryClick;
    DrawBackground();
    Status("ready");
    for (;;) {
        clicked = false;
        std::uint8_t key = WaitKeyOrClick();
        if (clicked && key == ClickKey) {
            Status("click " + std::to_string(ClickColumn) + "," + std::to_string(ClickRow));
            continue;
        }
        if (key == 0) {
            Status("key 0+" + std::to_string(machine::ReadKey()));
            continue;
        }
        switch (key) {
            case 'w':
                ++windows;
                OpenWindow(5 + windows * 6, 4 + windows * 2, 45 + windows * 6, 12 + windows * 2, 15, windows % 8,
                           windows % 2 ? 4 : 3);
                WriteAt(7 + windows * 6, 5 + windows * 2, 0x4E, "window " + std::to_string(windows));
                Status("opened " + std::to_string(OpenWindowCount()));
                break;
            case 'x':
                CloseWindow();
                if (windows > 0) --windows;
                Status("closed, " + std::to_string(OpenWindowCount()) + " open");
                break;
            case 'd':
                Status("dumped");
                Dump();
                break;
            case 'c':
                cursor_mode = (cursor_mode + 1) % 3;
                SetCursorShape(cursor_mode);
                Status("cursor " + std::to_string(cursor_mode));
                break;
            case 'e': {
                const char* child = std::getenv("BOXDEMO_CHILD");
                const char* tail = std::getenv("BOXDEMO_TAIL");
                Status("child running");
                machine::ExecResult r = machine::Exec(child ? child : "/bin/true", tail ? tail : "");
                Status("child ended " + std::to_string(r.exit_code) + " error " +
                       std::to_string(machine::ToInt(r.error)));
                break;
            }
            case 'r': machine::RunError(204);
            case 'q': machine::Halt(0);
            default: Status("key " + std::to_string(key)); break;
        }
    }
}
