import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "runtime://qml_lib/style.js" as Style

// Asks the local user whether the peer may go on: its question as plain
// text, an optional choice under it, "Allow" and "Deny". answered comes
// once; closing the window denies.
Window {
    id: consent
    objectName: "consentWindow"
    property string text: ""
    property string checkboxText: ""
    property bool checked: false
    property bool done: false
    signal answered(bool allowed, bool checked)

    function answer(allowed) {
        if (done) return
        done = true
        answered(allowed, choice.checked)
        consent.close()
    }

    title: qsTr("Quor Lumvar: permission")
    flags: Qt.Dialog
    width: Math.max(420, content.implicitWidth + 32)
    height: Math.max(160, content.implicitHeight + 32)
    color: Style.background
    visible: true
    onClosing: answer(false)

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        Label {
            objectName: "consentText"
            text: consent.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Style.foreground
            font.pixelSize: 16
            Layout.fillWidth: true
            Layout.preferredWidth: 400
        }
        CheckBox {
            id: choice
            objectName: "consentChoice"
            visible: consent.checkboxText !== ""
            checked: consent.checked
            text: consent.checkboxText
            palette.windowText: Style.foreground
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button { objectName: "deny"; text: qsTr("Deny"); onClicked: consent.answer(false) }
            Button { objectName: "allow"; text: qsTr("Allow"); onClicked: consent.answer(true) }
        }
    }
    Shortcut { sequence: "Alt+A"; onActivated: consent.answer(true) }
    Shortcut { sequence: "Alt+D"; onActivated: consent.answer(false) }
    Shortcut { sequence: "Alt+R"; onActivated: choice.checked = !choice.checked }
}
