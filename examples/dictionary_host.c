/* A small C host of the dictionary library: stores a few objects under text
 * keys, walks them in insertion order, shows that an entry somebody still
 * holds survives a removal request until it is released, and disposes of the
 * dictionary. Built against the installed library through pkg-config. */
#include <stdbool.h>
#include <stdio.h>

#include <halvinedd.h>

struct fruit {
  const char *name;
  int stock;
};

static void announce_removal(void *object) {
  const struct fruit *fruit = object;
  printf("  event: %s left the dictionary\n", fruit->name);
}

static void print_in_order(dd_dictionary *dict, bool reverse) {
  dd_enumerator *walk = dd_new_enumerator_for_dictionary(dict, reverse);
  const char *key = NULL;
  void *object = NULL;
  printf("  %s:", reverse ? "newest first" : "oldest first");
  while (dd_next_key_and_object_in_enumeration(walk, &key, &object, false) == DD_STATUS_OK &&
         key != NULL) {
    printf(" %s=%d", key, ((const struct fruit *)object)->stock);
  }
  printf("\n");
  dd_dispose_enumerator(walk);
}

int main(void) {
  struct fruit fruits[] = {{"apple", 12}, {"pear", 7}, {"plum", 30}};
  dd_dictionary *dict = dd_new_dictionary_with_capacity(16);
  if (dict == NULL) {
    fprintf(stderr, "no memory for a dictionary\n");
    return 1;
  }
  printf("dictionary library version %d, %d buckets\n", dd_library_version(),
         dd_hashtable_size(dict));
  dd_set_object_event_handler_for_dictionary(dict, DD_EVENT_AFTER_REMOVE_OBJECT, announce_removal);

  for (size_t i = 0; i < sizeof fruits / sizeof fruits[0]; i++) {
    int status = dd_add_object_for_key(dict, fruits[i].name, &fruits[i]);
    printf("  add %-5s -> status %d\n", fruits[i].name, status);
  }
  printf("  add \"  pear \" again -> status %d (keys are trimmed: same key)\n",
         dd_add_object_for_key(dict, "  pear ", &fruits[1]));
  print_in_order(dict, false);
  print_in_order(dict, true);

  /* Hold "pear" while another part of the program asks for its removal:
   * the entry stays until the holder gives its reference back. */
  struct fruit *held = dd_object_for_key(dict, "pear", true);
  printf("  holding %s, retain count %d\n", held->name, dd_retain_count_for_key(dict, "pear"));
  int status = dd_remove_object_for_key(dict, "pear");
  printf("  remove pear -> status %d\n", status);
  printf("  still there: %s, %d objects\n", dd_object_for_key(dict, "pear", false) ? "yes" : "no",
         dd_object_count(dict));
  printf("  release pear:\n");
  status = dd_release_object_for_key(dict, "pear");
  printf("  release pear -> status %d\n", status);
  printf("  still there: %s, %d objects\n", dd_object_for_key(dict, "pear", false) ? "yes" : "no",
         dd_object_count(dict));

  printf("  dispose:\n");
  status = dd_dispose_dictionary(dict);
  printf("  dispose -> status %d\n", status);
  return 0;
}
