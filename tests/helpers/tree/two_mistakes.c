/* A program that uses a tree of nodes as a JSON library's callers do, and makes the two mistakes
 * people make with one: the parsed document is never deleted (its root is lost directly, its
 * members and their names only behind it) and the printed text is never freed. The members and
 * names outweigh both mistakes, so a report sorted by bytes alone would bury them. Built with
 * debug information and without qv, for the preload. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct node {
    struct node *next;
    struct node *child;
    char *name;
    double value;
};

static struct node *new_node(void) {
    return calloc(1, sizeof(struct node)); /* every node */
}

static char *copy_name(const char *text) {
    char *name = malloc(strlen(text) + 1); /* every member's name */
    if (name != NULL) {
        strcpy(name, text);
    }
    return name;
}

static struct node *parse(const char *const *names, int count) {
    struct node *root = new_node(); /* the document's root */
    struct node **last = root != NULL ? &root->child : NULL;
    int i;
    for (i = 0; i < count && last != NULL; ++i) {
        struct node *member = new_node(); /* a member */
        if (member == NULL) {
            break;
        }
        member->name = copy_name(names[i]);
        member->value = i;
        *last = member;
        last = &member->next;
    }
    return root;
}

static char *print(const struct node *root) {
    char *text = malloc(64); /* the printed text */
    const struct node *member;
    if (text == NULL) {
        return NULL;
    }
    text[0] = '\0';
    for (member = root->child; member != NULL; member = member->next) {
        strncat(text, member->name, 63 - strlen(text));
    }
    return text;
}

int main(void) {
    static const char *const names[] = {
        "a rather long first member name", "a rather long second member name",
        "a rather long third member name", "a rather long fourth member name"};
    struct node *document = parse(names, 4);
    char *text = document != NULL ? print(document) : NULL;
    if (text != NULL) {
        puts(text);
    }
    document = NULL;
    text = NULL;
    return 0;
}
