import QtQuick 2.15
import "runtime://qml_lib/style.js" as Style

// The first page the program shows.
Rectangle {
    objectName: "first"
    property string title: qsTr("Quor Lumvar")
    width: 640
    height: 400
    color: Style.background

    Column {
        anchors.centerIn: parent
        spacing: 12

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Quor Lumvar")
            color: Style.foreground
            font.pixelSize: 32
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Ready for a support session")
            color: Style.foreground
            font.pixelSize: 16
        }
    }
}
