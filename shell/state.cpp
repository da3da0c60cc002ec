// The shell's process-wide state: set up before main runs, destroyed at the end of the process.
#include "shell/state.h"

#include "shell/shell.h"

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
dialog_instance_t history_dialog = 0;
dialog_instance_t cancel_dialog = 0;
bool exit_pending = false;
std::vector<std::string> confirm_packages;
std::vector<std::string> prompt_packages;
std::vector<std::shared_ptr<const ConfirmedPackage>> confirmed_files;
std::vector<std::string> bar_files;
screen_context_t screen_cxt = 0;

std::string guide_url = VELLANT_GUIDE_URL;
