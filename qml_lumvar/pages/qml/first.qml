import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QuorLumvar 1.0
import "runtime://qml_lib/style.js" as Style

// The main page: this desk's code for a supporter, and a field to join a
// session with a supporter's code. A start with "--get-code" asks for the
// code at once, one with "--connect CODE" joins at once.
Rectangle {
    id: page
    objectName: "main"
    property string title: qsTr("Quor Lumvar")
    property string deskSession: ""
    property string code: ""
    property string error: ""
    width: 640
    height: 400
    color: Style.background

    QuorState { id: node }

    function grid() { return String(node.state("config.config.grid_conf") || "") }
    function auth() {
        var auth = node.state("config.auth")
        return auth && typeof auth === "object" ? auth : {}
    }
    function failed(e) { page.error = e && e.source !== undefined ? String(e.source) : String(e) }
    function requestCode() {
        page.error = ""
        node.callHandler("new.request_code", {grid_conf: grid(), auth: auth()}, function (session) {
            page.deskSession = String(session)
            node.notifyAdd(page.deskSession + ".session_params.code", function (path, value) {
                page.code = value || ""
            })
        }, failed)
    }
    function join(code) {
        if (code === "") return
        page.error = ""
        node.callHandler("new.connect", {grid_conf: grid(), code: code}, function (session) {}, failed)
    }

    Component.onCompleted: {
        if (String(node.state("config.skip_start.get-code")) === "true") requestCode()
        var joining = String(node.state("config.join_session.connect") || "")
        if (joining !== "") {
            joinField.text = joining
            join(joining)
        }
    }

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12

        Text {
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Quor Lumvar")
            color: Style.foreground
            font.pixelSize: 32
        }
        Text {
            objectName: "user"
            Layout.alignment: Qt.AlignHCenter
            visible: text !== ""
            text: String(page.auth().username || "")
            color: Style.foreground
        }
        Text {
            objectName: "code"
            Layout.alignment: Qt.AlignHCenter
            text: page.code !== "" ? page.code : qsTr("Ready for a support session")
            color: Style.foreground
            font.pixelSize: page.code !== "" ? 28 : 16
        }
        Button {
            objectName: "getCode"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Get a code")
            enabled: page.deskSession === ""
            onClicked: page.requestCode()
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            TextField {
                id: joinField
                objectName: "joinCode"
                placeholderText: qsTr("Code of the supporter")
                onAccepted: page.join(text)
            }
            Button { objectName: "join"; text: qsTr("Join"); onClicked: page.join(joinField.text) }
        }
        Text {
            objectName: "error"
            Layout.alignment: Qt.AlignHCenter
            visible: text !== ""
            text: page.error
            textFormat: Text.PlainText
            color: Style.foreground
        }
    }
}
