.pragma library

// Colours the pages share.
var background = "#1d5c7a";
var foreground = "#ffffff";
