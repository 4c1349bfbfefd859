// The bundle's shared object is made of the plug-in library alone; a module target needs one
// source of its own.
