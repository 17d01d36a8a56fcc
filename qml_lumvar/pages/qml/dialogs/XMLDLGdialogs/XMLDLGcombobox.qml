import QtQuick 2.15
import QtQuick.Controls 2.15

// A drop-down list of values; selected is the chosen entry's index.
ComboBox {
    property var values: []
    property int selected: 0
    model: values
    currentIndex: selected
    onActivated: selected = index
}
