import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "runtime://qml_lib/style.js" as Style

// Asks the local user whether the peer may go on: its question as plain
// text, an optional choice under it, "Allow" and "Deny" (or the asker's
// words and keys). answered comes once; closing the window denies. A
// question whose allowing starts something long keeps the window open
// (stayOpen) to show how it goes in status, and then closes on the deny
// key.
Window {
    id: consent
    objectName: "consentWindow"
    property string caption: qsTr("Quor Lumvar: permission")
    property string text: ""
    property string checkboxText: ""
    property bool checked: false
    property string allowText: qsTr("Allow")
    property string denyText: qsTr("Deny")
    property string allowKey: "Alt+A"
    property string denyKey: "Alt+D"
    // The answers' object names, by which a road finds them.
    property string allowName: "allow"
    property string denyName: "deny"
    property bool stayOpen: false
    property string status: ""
    property bool done: false
    signal answered(bool allowed, bool checked)

    function answer(allowed) {
        if (done) return
        done = true
        answered(allowed, choice.checked)
        if (!allowed || !stayOpen) consent.close()
    }

    title: caption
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
        Label {
            objectName: "consentStatus"
            visible: consent.status !== ""
            text: consent.status
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Style.foreground
            font.pixelSize: 16
            Layout.fillWidth: true
        }
        CheckBox {
            id: choice
            objectName: "consentChoice"
            visible: consent.checkboxText !== "" && !consent.done
            checked: consent.checked
            text: consent.checkboxText
            palette.windowText: Style.foreground
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            visible: !consent.done
            Button { objectName: consent.denyName; text: consent.denyText; onClicked: consent.answer(false) }
            Button { objectName: consent.allowName; text: consent.allowText; onClicked: consent.answer(true) }
        }
    }
    Shortcut { sequence: consent.allowKey; onActivated: consent.answer(true) }
    Shortcut {
        sequence: consent.denyKey
        onActivated: consent.done ? consent.close() : consent.answer(false)
    }
    Shortcut { sequence: "Alt+R"; enabled: !consent.done; onActivated: choice.checked = !choice.checked }
}
