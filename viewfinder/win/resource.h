/*
 * Gives numbers to one dialog resource and one title string.
 */
#ifndef RESOURCE_H
#define RESOURCE_H

#define IDD_ABOUT 102
#define IDS_ABOUT_TITLE 1

#endif
