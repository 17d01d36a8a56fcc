import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QuorLumvar 1.0
import "runtime://qml_lib/style.js" as Style

// Offers the recording of the session that just ended: opens the folder
// that holds it, or closes.
Rectangle {
    id: page
    objectName: "openRecording"
    property string title: qsTr("Session recording")
    readonly property string destination: {
        var last = String(node.state("recording.destination") || "")
        return last !== "" ? last : String(node.state("recording.destination_first") || "")
    }
    width: 480
    height: 160
    color: Style.background

    QuorState { id: node }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        Text {
            objectName: "recordingText"
            text: qsTr("The session was recorded to %1").arg(page.destination)
            textFormat: Text.PlainText
            color: Style.foreground
            wrapMode: Text.WrapAnywhere
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button {
                objectName: "openFolder"
                text: qsTr("Open folder")
                enabled: page.destination !== ""
                onClicked: { QuorApp.dirOpen(page.destination); Quor.close() }
            }
            Button { objectName: "close"; text: qsTr("Close"); onClicked: Quor.close() }
        }
    }
}
