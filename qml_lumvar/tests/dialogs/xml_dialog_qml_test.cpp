/*
 * Tests the conversion of XML dialog descriptions into QML text. Every test goes through convert,
 * which turns the converter's exception into a text, so that success and failure are compared
 * alike. The map of texts works both ways: it carries substitutions into the conversion and the
 * collected results out of it. Golden files fix whole outputs and also go through qmllint, while
 * tables of short descriptions fix single lines, errors and log lines. The choice of controls
 * depends on a flag that has to be set before the conversion, so the golden and edge-case tests
 * hold a flag_switch around each call.
 */
#include "qml_lumvar/dialogs/xml_dialog_qml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../support/xml_dialog_goldens.h"
#include "base/core/exception.h"
#include "base/files/xfile.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using xml_dialog_goldens::k_qqc2;

// The converter may change texts, so a caller that still needs its map hands over a copy. Only
// vexa::exception becomes a text; another exception leaves this function and fails the running
// test.
std::string convert(const std::string& description, std::map<std::string, std::string>& texts) {
  try {
    return lumvar::xml_dialog_2_qml(description, texts);
  } catch (const vexa::exception& e) {
    return "error: " + e.description();
  }
}

// For descriptions whose results don't matter: the map starts empty and is dropped afterwards.
std::string convert(const std::string& description) {
  std::map<std::string, std::string> texts;
  return convert(description, texts);
}

// What stands before the root's own lines when the flag is on, up to the opening brace. A case
// that appends a piece to it also proves that nothing comes in between.
const std::string k_header_qqc2 =
    "import QtQuick 2.1\nimport QtQuick.Controls 2.15\nimport QuorLumvar 1.0\nimport XMLDLGdialogs 1.0\n\n"
    "XMLDLGdialog {\n";
// The title lines of an element without a title. The text is kept in srcTitle as well because
// timer code reads it again at each tick and writes the replaced text to title; replacing in title
// itself would lose the '%timer%' mark after the first tick.
const std::string k_no_title = "\tproperty string srcTitle : qsTr('[output=html]')\n\ttitle: srcTitle\n";

// Each golden text is what the converter writes and a file that qmllint
// accepts; the dialog pages test loads them.
TEST(XmlDialogQml, GoldenTextsAreWrittenAndPassQmllint) {
  const vexa_testing::temp_folder folder;
  for (const xml_dialog_goldens::golden& g : xml_dialog_goldens::all()) {
    SCOPED_TRACE(g.qml);
    // Each golden belongs to one setting of the flag, which has to hold until convert has
    // returned.
    vexa_testing::flag_switch flag(k_qqc2, g.qqc2);
    // A copy, because the golden is const and convert writes its results into the map.
    std::map<std::string, std::string> texts = g.substitutions;
    EXPECT_EQ(convert(vexa_testing::read_file(g.description_path()), texts), vexa_testing::read_file(g.qml_path()));
    // Compares the whole map, so an entry too many fails just as a missing one does.
    EXPECT_EQ(texts, g.results);
    const std::string copy = folder.path() + "/" + g.qml;
    vexa::put_file(copy, vexa_testing::read_file(g.qml_path()));
    // The quotes keep a folder path with spaces in one argument. Error output is merged into
    // standard output, so both end up in the test's log.
    const std::string lint = "qmllint '" + copy + "' 2>&1";
    // The status is 0 only if the shell ran qmllint and qmllint accepted the file, so a machine
    // without qmllint fails here too.
    EXPECT_EQ(std::system(lint.c_str()), 0) << lint;
  }
}

TEST(XmlDialogQml, EdgeCases) {
  // Rows are filled by position and the members from absent on have defaults. A row that turns
  // qqc2 off therefore has to write {} for each member before it that it doesn't use.
  struct Case {
    const char* name;
    std::string description;
    std::vector<std::string> present;  // lines or pieces the text holds
    std::vector<std::string> absent = {};
    std::map<std::string, std::string> substitutions = {};
    std::map<std::string, std::string> results = {};
    bool qqc2 = true;
  };
  // Some expected numbers need a small sum. Automatic ids start at 4095; the skipped frame uses
  // that one up, so the static after it gets 4096. 4294967297 is 2^32 + 1 and wraps to 1. A timer
  // of 10 starts at 11 because a tick lowers count before showing it: the first tick shows 10, and
  // the twelfth reaches -1 and runs the action. With A to B and then B to C, "A B" becomes "B B"
  // and then "C C"; the other order would give "B C".
  const Case cases[] = {
      {"a dialog without children is the header, its lines and '}'", "<dialog width=\"5\"/>",
       {k_header_qqc2 + "\twidth: QuorApp.pps(5*xml2qmlFaktor)\n" + k_no_title + "}"}},
      {"the older controls' header with the flag off", "<dialog/>",
       {"import QtQuick 2.1\nimport QtQuick.Controls 1.1\nimport QuorLumvar 1.0\nimport XMLDLGdialogs 1.0\n\n"
        "XMLDLGdialog {\n" + k_no_title + "}"},
       {},
       {},
       {},
       false},
      {"two controls without id get 4095 and 4096", "<dialog><static/><edit/></dialog>",
       {"XMLDLGstatic {\n\t id:ctl_4095\n", "XMLDLGedit {\n\t id:ctl_4096\n"}},
      {"IDOK accepts and closes", "<dialog><button id=IDOK/></dialog>",
       {"\t id:ctl_1\n" + k_no_title + "\tonClicked: {\ndoneDialog(true);\ncloseDialog();\n}\n}\n"}},
      {"IDCANCEL only closes", "<dialog><button id=IDCANCEL/></dialog>",
       {"\t id:ctl_2\n" + k_no_title + "\tonClicked: {\ncloseDialog();\n}\n}\n"}},
      {"a button of another id has no click line", "<dialog><button id=3/></dialog>", {"\t id:ctl_3\n"},
       {"onClicked"}},
      {"SS_ICON aligns right", "<dialog><static style=SS_ICON/></dialog>", {"\talign:\"right\"\n"}},
      {"SS_CENTER centres", "<dialog><static style=SS_CENTER/></dialog>", {"\talign:\"center\"\n"}},
      {"a static's result collects its raw title", "<dialog><static result=r title=\"a [b]\"/></dialog>",
       {"XMLDLGstatic"}, {}, {}, {{"r", "a [b]"}}},
      {"ES_MULTILINE makes a text area", "<dialog><edit style=ES_MULTILINE/></dialog>", {"XMLDLGtextarea {\n"}},
      {"ES_PASSWORD stays an edit", "<dialog><edit style=ES_PASSWORD/></dialog>", {"XMLDLGedit {\n"}},
      {"a style number and names combine", "<dialog><button style=\"1 BS_CENTER\" id=\"2 garbage\"/></dialog>",
       {"XMLDLGbutton {\n\t id:ctl_2\n"}},
      {"ids wrap at 32 bits and are written unsigned", "<dialog><static id=4294967297/><static id=WS_POPUP/></dialog>",
       {"\t id:ctl_1\n", "\t id:ctl_2147483648\n"}},
      {"two radio buttons form one group", "<dialog><button style=\"BS_AUTORADIOBUTTON|WS_GROUP\"/>"
       "<button style=BS_AUTORADIOBUTTON/></dialog>",
       {"ButtonGroup { id: group_id_1}\nXMLDLGradio {\n\t id:ctl_4095\n",
        "\tButtonGroup.group: group_id_1\n\tchecked:false\n}\nXMLDLGradio {\n\t id:ctl_4096\n"},
       {"group_id_2"}},
      {"with the flag on a radio button before any group has no group line",
       "<dialog><button style=BS_AUTORADIOBUTTON/></dialog>", {"XMLDLGradio {\n"}, {"group"}},
      {"with the flag off every radio button names its group",
       "<dialog><button style=BS_AUTORADIOBUTTON/><button style=\"BS_AUTORADIOBUTTON WS_GROUP\"/></dialog>",
       {"\tgroup: group_id_0\n", "ExclusiveGroup { id: group_id_1}\n", "\tgroup: group_id_1\n"},
       {},
       {},
       {},
       false},
      {"only the exact text 'true' checks", "<dialog><button style=BS_AUTOCHECKBOX>TRUE</button></dialog>",
       {"XMLDLGcheck {\n", "\tchecked:false\n"}},
      {"three words split at a semicolon and a space", "<dialog><combobox selected=2>one; two;three</combobox></dialog>",
       {"\tvalues:['one','two','three']\n\tselected:2\n}\n"}},
      {"a combo box of delimiters only lists nothing and selects nothing",
       "<dialog><combobox selected=1 result=c>; ;</combobox></dialog>",
       {"\tvalues:[]\n\tfunction save() {storeData('c', ''+selected);}\n"},
       {"selected:"}},
      {"ill-formed UTF-8 is dropped from a literal", "<dialog><combobox>a\xff\xc3" "b</combobox></dialog>",
       {"\tvalues:['ab']\n"}},
      {"text beyond ASCII and markup characters are escaped", "<dialog><combobox>\xc3\xa4&lt;'\\\\</combobox></dialog>",
       {"\tvalues:['\\u00e4\\u003c\\u0027\\u005c']\n"}},
      {"a combo box has no title lines", "<dialog><combobox title=x>a</combobox></dialog>", {"XMLDLGcombobox"},
       {"x'", "ctl_4095\n\tproperty"}},
      {"data is ignored without substitutions", "<dialog><data result=d>x</data></dialog>", {k_header_qqc2},
       {"XMLDLGdata", "ctl_"}},
      {"data takes the substitutions in key order", "<dialog><data result=d>A B</data></dialog>",
       {k_header_qqc2 + k_no_title + "}"},
       {},
       {{"A", "B"}, {"B", "C"}},
       {{"d", "C C"}}},
      {"a timer of 10 s with IDOK on control 4095 only closes", "<dialog><static timer=10#IDOK/></dialog>",
       {"Timer{\n\tproperty int count : 11\n\tinterval: 1000\n\trunning: true; repeat: true\n\tonTriggered : {\n"
        "count--;\nif (count<0) {\ncloseDialog();\n}\nvar mytext = ctl_4095.srcTitle;\n"
        "ctl_4095.title = mytext.replace('%timer%', '' + count);\n}\n}\nXMLDLGstatic {\n"}},
      {"the same timer on control 1 accepts first", "<dialog><button id=IDOK timer=10#IDOK/></dialog>",
       {"if (count<0) {\ndoneDialog(true);\ncloseDialog();\n}\nvar mytext = ctl_1.srcTitle;\n"}},
      {"action 7 clicks control 7", "<dialog><static timer=10#7/></dialog>", {"if (count<0) {\nctl_7.clicked();\n}\n"}},
      {"a timer count beyond int32 is computed in 64 bits", "<dialog><static timer=99999999999#1/></dialog>",
       {"property int count : 2147483648\n"}},
      {"timers of one piece, three pieces or a zero are skipped",
       "<dialog><static timer=10/><static timer=1#2#3/><static timer=0#1/><static timer=5#x/></dialog>",
       {"XMLDLGstatic"}, {"Timer"}},
      {"unknown tags are skipped, though each takes an automatic id", "<dialog><frame/><static/></dialog>",
       {"XMLDLGstatic {\n\t id:ctl_4096\n"},
       {"frame"}},
      {"children of children are not visited", "<dialog><static><edit/></static></dialog>", {"XMLDLGstatic"},
       {"XMLDLGedit"}},
      {"the text ends with '}' and no line feed", "<dialog><static/></dialog>", {"}\n}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch flag(k_qqc2, c.qqc2);
    std::map<std::string, std::string> texts = c.substitutions;
    const std::string qml = convert(c.description, texts);
    // A piece may stand anywhere, and the order of two pieces isn't checked. Where order matters,
    // both belong in one piece, as in the radio group cases.
    for (const std::string& piece : c.present) EXPECT_NE(qml.find(piece), std::string::npos) << piece << "\n" << qml;
    for (const std::string& piece : c.absent) EXPECT_EQ(qml.find(piece), std::string::npos) << piece << "\n" << qml;
    // Holds for every case, and also shows up a conversion that ended in an error text such as
    // ":Error in 'dialog'".
    EXPECT_EQ(qml.back(), '}');
    // Results default to an empty map, so substitutions must be gone after the conversion: in the
    // key order case A and B go in and only d comes out.
    EXPECT_EQ(texts, c.results);
  }
}

TEST(XmlDialogQml, FailuresLeaveTheMapAsItWas) {
  struct Case {
    const char* name;
    std::string description;
    std::string error;
    std::vector<std::string> logs;
  };
  // A form is well-formed XML, so the reader accepts it and the converter logs two lines before it
  // gives up. Two roots already stop the reader, so nothing is logged.
  const Case cases[] = {
      {"another root", "<form><static/></form>", "error: :Error in 'dialog'", {"xml2qml: checking form", "xml2qml: unknown tag: form"}},
      {"a malformed description", "<dialog/><x/>", "error: :Error in 'throw_syntax_error'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With this flag off the reader gives its short error text. With it on, the second description
    // would give a message with a position, 1:9 for the second root.
    vexa_testing::flag_switch legacy("2022-01-11 QUORLUMVAR-5936 fix quor lumvar dialogs parser", false);
    // A new catcher for each case, so that lines of the case before don't count.
    vexa_testing::log_catcher logs({"xml2qml: "});
    std::map<std::string, std::string> texts = {{"@CHAT_TRANSCRIPT@", "kept"}};
    EXPECT_EQ(convert(c.description, texts), c.error);
    // A conversion that succeeds takes substitutions out of the map, so the entry still being
    // there shows that the failed one took nothing.
    EXPECT_EQ(texts, (std::map<std::string, std::string>{{"@CHAT_TRANSCRIPT@", "kept"}}));
    EXPECT_EQ(logs.snapshot(), c.logs);
  }
}

TEST(XmlDialogQml, UnknownTagsAndBadGeometryAreLogged) {
  vexa_testing::log_catcher logs({"xml2qml: "});
  // Taken are whole decimal numbers in the 32-bit range: -2147483648 passes while 2147483648
  // doesn't, and 007 is read as 7. A formula, a hexadecimal number or trailing text makes the
  // value bad.
  const std::string qml = convert(
      "<Dialog width=\"1);Qt.quit();(1\" height=1*0+x left=9999999999 top=-0x10>"
      "<Frame/><static width=-2147483648 height=2147483648 left=007/></Dialog>");
  // The list is exact and in order. It shows that tag names are lower-cased before they are
  // logged, and that a bad value or tag doesn't end the conversion.
  EXPECT_EQ(logs.snapshot(),
            (std::vector<std::string>{"xml2qml: checking dialog", "xml2qml: bad geometry: 1);Qt.quit();(1",
                                      "xml2qml: bad geometry: 1*0+x", "xml2qml: bad geometry: 9999999999",
                                      "xml2qml: bad geometry: -0x10", "xml2qml: unknown tag: frame",
                                      "xml2qml: bad geometry: 2147483648"}));
  // Geometry ends up inside a QML expression, so a bad value has to vanish whole; any part copied
  // over could run as script when the dialog loads.
  EXPECT_EQ(qml.find("Qt.quit"), std::string::npos);
  // The x line follows the width line directly, so the static's rejected height has left no line
  // between them.
  EXPECT_NE(qml.find("\twidth: QuorApp.pps(-2147483648*xml2qmlFaktor)\n\tx: QuorApp.pps(7*xml2qmlFaktor)\n"),
            std::string::npos);
}

}  // namespace
