// The shell's process-wide state: set up before main runs, destroyed at the end of the process.
#include "shell/state.h"

#include "shell/shell.h"

std::string status_message = "Swipe from top to show menu";
std::string progress_detail;
std::string bar_file;
std::string pass;
std::string msg;
int remaining = 0;
int state = ACTION_NONE;
std::vector<std::string> files;
char** items = nullptr;
dialog_instance_t menu_dialog = 0;
dialog_instance_t fileselect_dialog = 0;
dialog_instance_t confirm_dialog = 0;
dialog_instance_t password_dialog = 0;
dialog_instance_t message_dialog = 0;
std::string confirm_package;
std::string prompt_package;
screen_context_t screen_cxt = 0;

std::string guide_url = VELLANT_GUIDE_URL;
