import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// Asks the user, who has been away, whether the session goes on: answered
// 0 to continue, 1 to end it, 2 when the seconds ran out. Closing the
// window counts as continuing: the user is there.
Window {
    id: question
    objectName: "idleQuestion"
    property int seconds: 60
    property int left: seconds
    property bool done: false
    signal answered(int choice)

    function answer(choice) {
        if (done) return
        done = true
        answered(choice)
        question.close()
    }

    title: qsTr("Session inactive")
    flags: Qt.Dialog
    width: 420
    height: 160
    visible: true
    onClosing: answer(0)

    Timer {
        interval: 1000
        repeat: true
        running: !question.done
        onTriggered: if (--question.left <= 0) question.answer(2)
    }
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        Label {
            objectName: "idleText"
            text: qsTr("You have been inactive. The session ends in %1 seconds.").arg(question.left)
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Button { objectName: "idle_continue"; text: qsTr("Continue"); onClicked: question.answer(0) }
            Button { objectName: "idle_stop"; text: qsTr("End session"); onClicked: question.answer(1) }
        }
    }
}
