import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// One message in a window of its own: "title", "text" as rich text (or
// "title_tr", "text_tr" translated), and a button for each name of
// "buttons" ("yes|no"; one "ok" when it has none), titled from
// "titlesForButtons". answered(action) names the button
// pressed, "close" when the window was closed; it comes once.
Window {
    id: box
    objectName: "messageBox"
    property var message: ({})
    property bool done: false
    signal answered(string action)

    function buttonNames() {
        var names = String(message.buttons || "").split("|").filter(function (name) { return name !== "" })
        return names.length ? names : ["ok"]
    }
    function buttonTitle(name) {
        var titles = message.titlesForButtons || {}
        if (titles[name]) return titles[name]
        var standard = {ok: qsTr("OK"), yes: qsTr("Yes"), no: qsTr("No"), cancel: qsTr("Cancel")}
        return standard[name] || name
    }
    function answer(action) {
        if (done) return
        done = true
        answered(action)
        box.close()
    }

    // A "_tr" text, when there is one, is the box's text in the program's
    // language.
    function translated(plain, source) { return source ? qsTranslate("main", String(source)) : String(plain || "") }

    title: translated(message.title, message.title_tr)
    flags: Qt.Dialog
    width: Math.max(360, content.implicitWidth + 32)
    height: Math.max(140, content.implicitHeight + 32)
    visible: true
    onClosing: answer("close")

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        Label {
            objectName: "messageText"
            text: box.translated(box.message.text, box.message.text_tr)
            textFormat: Text.RichText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 360
            // Only web links open, and only by a click, through the
            // system's opener; a box never follows any other kind.
            onLinkActivated: if (/^https?:\/\//i.test(link)) Quor.performURLAction(link)
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Repeater {
                model: box.buttonNames()
                Button {
                    objectName: "button_" + modelData
                    text: box.buttonTitle(modelData)
                    onClicked: box.answer(modelData)
                }
            }
        }
    }
}
