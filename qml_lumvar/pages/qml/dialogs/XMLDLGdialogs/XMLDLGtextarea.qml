import QtQuick 2.15
import QtQuick.Controls 2.15

// A multi-line edit field; title is its text, kept as the user edits.
ScrollView {
    id: area
    property string srcTitle
    property string title
    TextArea {
        text: area.title
        wrapMode: TextEdit.Wrap
        selectByMouse: true
        onTextChanged: if (text !== area.title) area.title = text
    }
}
