import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "runtime://qml_lib/style.js" as Style
import "names.js" as Names

// The user names what to send, or the folder for received files, by
// typing or pasting paths, one per line (the installed modules have no
// file picker). Return or Alt+S accepts, Shift+Return starts another line,
// Escape or Alt+C cancels. A path that could name something other than
// what it shows (not whole, with "." or "..", or with control characters)
// is refused with its reason, and nothing is sent until every line is
// fine. chosen(paths) comes once; empty when cancelled or closed.
Window {
    id: choice
    // One folder, for received files, in place of the files to send.
    property bool folderOnly: false
    property string initial: ""
    property bool done: false
    property var refusals: []
    signal chosen(var paths)

    // A pasted file URL names its path.
    function pathOf(line) {
        var path = line.replace(/\r$/, "").trim()
        if (/^file:\/\//i.test(path)) {
            try {
                path = decodeURIComponent(path.replace(/^file:\/\/(localhost)?/i, ""))
            } catch (e) {
                // Kept as it was typed: the checks below refuse it.
            }
        }
        path = path.replace(/\/+/g, "/")
        return path.length > 1 ? path.replace(/\/$/, "") : path
    }
    // Why the path is not taken, "" when it is.
    function refusal(path) {
        if (Names.hasHidden(path)) return qsTr("%1: the name has characters that are not allowed").arg(Names.shown(path))
        if (path.charAt(0) !== "/") return qsTr("%1: type the whole path, starting with /").arg(path)
        if (path === "/") return qsTr("/: name a file or folder, not the whole disk")
        var parts = path.split("/")
        for (var i = 1; i < parts.length; ++i)
            if (parts[i] === "." || parts[i] === "..")
                return qsTr("%1: a path with \".\" or \"..\" in it is not taken").arg(path)
        return ""
    }
    function accept() {
        if (done) return
        var paths = []
        var refused = []
        var lines = String(field.text).split("\n")
        for (var i = 0; i < lines.length; ++i) {
            var path = pathOf(lines[i])
            if (path === "") continue
            var why = refusal(path)
            if (why !== "") refused.push(why)
            else if (paths.indexOf(path) < 0) paths.push(path)
        }
        if (folderOnly && paths.length > 1) refused.push(qsTr("Name one folder only."))
        if (refused.length === 0 && paths.length === 0)
            refused.push(folderOnly ? qsTr("Type or paste the path of a folder.")
                                    : qsTr("Type or paste the path of a file or folder, one per line."))
        refusals = refused
        if (refused.length > 0) return
        done = true
        chosen(paths)
        choice.close()
    }
    function cancel() {
        if (done) return
        done = true
        chosen([])
        choice.close()
    }

    objectName: folderOnly ? "destinationWindow" : "sendFilesWindow"
    title: folderOnly ? qsTr("Quor Lumvar: save received files") : qsTr("Quor Lumvar: send files")
    flags: Qt.Dialog
    width: 520
    height: 300
    color: Style.background
    visible: true
    onClosing: cancel()
    Component.onCompleted: {
        requestActivate()
        field.forceActiveFocus()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        Label {
            objectName: "prompt"
            text: choice.folderOnly ? qsTr("Folder for the received files:")
                                    : qsTr("Files or folders to send, one path per line:")
            textFormat: Text.PlainText
            color: Style.foreground
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            TextArea {
                id: field
                objectName: "paths"
                text: choice.initial
                color: Style.foreground
                focus: true
                selectByMouse: true
                wrapMode: TextEdit.NoWrap
                textFormat: TextEdit.PlainText
                Keys.onReturnPressed: {
                    // Shift+Return is another line for the field itself.
                    if ((event.modifiers & Qt.ShiftModifier) && !choice.folderOnly) {
                        event.accepted = false
                    } else {
                        event.accepted = true
                        choice.accept()
                    }
                }
                Keys.onEnterPressed: {
                    event.accepted = true
                    choice.accept()
                }
            }
        }
        Label {
            objectName: "refusals"
            visible: choice.refusals.length > 0
            text: choice.refusals.join("\n")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#ffd479"
            Layout.fillWidth: true
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button { objectName: "cancel"; text: qsTr("Cancel"); onClicked: choice.cancel() }
            Button {
                objectName: "accept"
                text: choice.folderOnly ? qsTr("Save here") : qsTr("Send")
                onClicked: choice.accept()
            }
        }
    }
    Shortcut { sequence: "Alt+S"; onActivated: choice.accept() }
    Shortcut { sequences: ["Escape", "Alt+C"]; onActivated: choice.cancel() }
}
