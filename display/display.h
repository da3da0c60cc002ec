// The status screen: background picture, three caption lines and the status line.
#pragma once

#include <string>

#include "platform/bbutil.h"
#include "platform/screen.h"

// What the status screen shows; the shell sets them and orders the frames.
extern std::string status_message; // the status line
// The line under the upload's progress bar: share, megabytes, rate and time left, then the wait
// for the device's answer; empty when no upload runs.
extern std::string progress_detail;
// Over the status line while a batch goes out: "Installing 2 of 5: NAME"; empty otherwise.
extern std::string status_heading;

extern const char* messages[3]; // caption lines: title, copyright notice, web address
extern font_t* font;
extern unsigned int background;
extern float vertices[8];
extern float tex_coord[8];
extern float pos_x[3];
extern float pos_y[3];
extern float width;
extern float height;

// Loads the font (sized for the screen's density) and the picture and lays the screen out: 0
// when ready, 1 on failure.
int init(screen_context_t screen);
// Draws and presents one frame with the current status_message.
void render();
// The frame of an upload under way: render()'s frame with a thin bar under the status line,
// filled to `fraction` (0 to 1) of its width. When the surface still holds a frame of this screen
// only the status band is drawn again; the pixels are those of the whole frame.
void render_progress(double fraction);
