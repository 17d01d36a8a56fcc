import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "runtime://qml_lib/style.js" as Style

// A question of a file transfer: its text as plain text (it carries names
// the peer chose), an optional choice under it, and a button for each of
// buttons ({action, text, key}: Alt+key presses it). answered(action,
// checked) comes once; closing or Escape answers closedAction.
Window {
    id: question
    objectName: "transferQuestion"
    property string text: ""
    property var buttons: []
    property string closedAction: "cancel"
    property string checkboxText: ""
    property bool done: false
    signal answered(string action, bool checked)

    function answer(action) {
        if (done) return
        done = true
        answered(action, choice.checked)
        question.close()
    }

    title: qsTr("Quor Lumvar: file transfer")
    flags: Qt.Dialog
    width: Math.max(420, content.implicitWidth + 32)
    height: Math.max(160, content.implicitHeight + 32)
    color: Style.background
    visible: true
    onClosing: answer(closedAction)

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        Label {
            objectName: "questionText"
            text: question.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Style.foreground
            Layout.fillWidth: true
            Layout.preferredWidth: 400
        }
        CheckBox {
            id: choice
            objectName: "questionChoice"
            visible: question.checkboxText !== ""
            text: question.checkboxText
            palette.windowText: Style.foreground
            Shortcut { sequence: "Alt+A"; enabled: choice.visible; onActivated: choice.checked = !choice.checked }
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Repeater {
                model: question.buttons
                Button {
                    objectName: "answer_" + modelData.action
                    text: modelData.text
                    onClicked: question.answer(modelData.action)
                    Shortcut { sequence: "Alt+" + modelData.key; onActivated: question.answer(modelData.action) }
                }
            }
        }
    }
    Shortcut { sequence: "Escape"; onActivated: question.answer(question.closedAction) }
}
