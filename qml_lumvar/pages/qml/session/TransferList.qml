import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "runtime://qml_lib/style.js" as Style

// The session's transfers, sending and receiving, oldest first: each with
// its file's name, how far it is, its speed and the time left, and
// "Cancel" while it runs; a line that says how it ended once it has.
// Ctrl+Alt+X cancels the newest transfer that runs, Ctrl+Alt+L clears the
// finished ones. Up only while there are transfers.
ColumnLayout {
    id: list
    objectName: "transferList"
    // The session's FileTransfers.
    property var transfers: null
    visible: transfers !== null && transfers.runs.count > 0
    spacing: 4

    RowLayout {
        Layout.fillWidth: true
        Label {
            text: qsTr("File transfers")
            textFormat: Text.PlainText
            color: Style.foreground
            font.bold: true
            Layout.fillWidth: true
        }
        Button {
            objectName: "clearTransfers"
            text: qsTr("Clear finished")
            enabled: list.transfers !== null && list.transfers.finishedCount > 0
            onClicked: list.transfers.clearFinished()
        }
    }
    ListView {
        objectName: "transfers"
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(contentHeight, 240)
        clip: true
        spacing: 6
        model: list.transfers ? list.transfers.runs : null
        delegate: ColumnLayout {
            objectName: "transferRow"
            width: ListView.view.width
            spacing: 2
            property string key: model.key
            property int percent: model.percent
            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "transferDirection"
                    text: model.sending ? qsTr("Sending") : qsTr("Receiving")
                    textFormat: Text.PlainText
                    color: Style.foreground
                }
                Label {
                    objectName: "transferName"
                    text: model.name
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    color: Style.foreground
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "transferCancel"
                    text: qsTr("Cancel")
                    visible: !model.finished
                    enabled: !model.cancelling
                    onClicked: list.transfers.cancel(model.key)
                }
            }
            ProgressBar {
                objectName: "transferBar"
                visible: !model.finished
                from: 0
                to: 100
                value: model.percent
                Layout.fillWidth: true
            }
            Label {
                objectName: "transferProgress"
                visible: !model.finished
                text: model.detail
                textFormat: Text.PlainText
                color: Style.foreground
                Layout.fillWidth: true
            }
            Label {
                objectName: "transferLine"
                visible: model.finished
                text: model.line
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Style.foreground
                font.bold: true
                Layout.fillWidth: true
            }
            Label {
                objectName: "transferNote"
                visible: model.note !== ""
                text: model.note
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Style.foreground
                Layout.fillWidth: true
            }
        }
    }
    Shortcut { sequence: "Ctrl+Alt+X"; enabled: list.visible; onActivated: list.transfers.cancelNewest() }
    Shortcut { sequence: "Ctrl+Alt+L"; enabled: list.visible; onActivated: list.transfers.clearFinished() }
}
