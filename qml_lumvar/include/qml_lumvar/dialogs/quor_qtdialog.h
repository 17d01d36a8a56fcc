#pragma once

// The program as a plain message box: "qtdialog" as the first argument,
// then key=value arguments (text=, textHtml=, title=, windowIcon=, type=,
// buttons=, defaultButton=, buttonText=NAME:CAPTION). It shows one box,
// prints the name of the pressed standard button and a line feed on
// standard output and ends; a key's value runs to the argument's end, line
// feeds included. Unknown keys, names and words are ignored.
namespace quor_qtdialog {

// False, with result untouched, unless argv[1] is mode; else runs the box
// (translating its texts in the context "qtdialog" when in_app is set, in
// the running application, which must then exist), sets result to 0 and
// returns true. GUI thread.
bool run(int& result, int argc, char** argv, const char* mode, bool in_app);

}  // namespace quor_qtdialog

// The box's program on its arguments (argv[0] the program path); always 0.
int quor_qtdialog_main(int argc, char** argv);
