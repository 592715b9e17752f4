#pragma once
// The dispatcher of every command of the table, each bound to its body.
#include "app/commands/dispatcher.hpp"

namespace morva {

// Every row of the command table is a command of the result. A row whose body this program does not
// have takes its keys as the row gives them and then refuses with "the {name} command is not available
// in this build".
Dispatcher make_command_dispatcher();

// The five preview commands and the two quick ones of the Sound view.
void bind_preview_commands(Dispatcher& dispatcher);

// The shell's page commands: the about figures, the settings window, links, the clipboard, the page's
// log lines, the page's size and quitting.
void bind_shell_commands(Dispatcher& dispatcher);

// The self-test's window snapshot, `autotest_snapshot`.
void bind_snapshot_command(Dispatcher& dispatcher);
// The self-test's quick commands; each but `autotest_quit_question` refuses unless the self-test runs.
void bind_selftest_commands(Dispatcher& dispatcher);

}  // namespace morva
